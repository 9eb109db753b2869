#pragma once
// The process-wide standard logger.
//
// Each line is "YYYY/MM/DD HH:MM:SS message" in local time, with a line feed
// added unless the message already ends with one. A line goes out in one
// write(2) under the logger's own lock, so lines from concurrent threads
// never interleave. Output errors are ignored: logging never fails.
// Thread safety: every function may be called from any thread.

#include <string>
#include <string_view>

namespace platform::log {

// Writes one log line to the current output (standard error unless changed).
void Print(std::string_view message);

// Writes one log line, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// Directs later lines to fd (not owned; the caller keeps it open) and
// returns the previous one. For tests; the default is 2.
int SetOutput(int fd);

// The complete line Print would write for message now: timestamp, message
// and the final line feed.
std::string FormatLine(std::string_view message);

}  // namespace platform::log
