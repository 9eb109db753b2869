#include "internal/platform/log/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/platform/fs/fs.hpp"

namespace platform::log {
namespace {

std::mutex mu;
int outputFd = STDERR_FILENO;  // guarded by mu

}  // namespace

std::string FormatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n)).append(message);
  if (message.empty() || message.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

void Print(std::string_view message) {
  std::string line = FormatLine(message);
  std::lock_guard lock(mu);
  // Output errors are ignored: logging never fails. A line goes out whole,
  // short writes retried, so it is never cut off in the middle.
  (void)fs::WriteAll(outputFd, line, "log output");
}

void Fatal(std::string_view message) {
  std::string line = FormatLine(message);
  // The lock stays held until the process is gone: no other thread can start
  // a line that exit would cut off, and nothing is logged after the fatal
  // line. _exit skips static destructors that running threads may still use;
  // stdio buffers are flushed by hand first.
  mu.lock();
  (void)fs::WriteAll(outputFd, line, "log output");
  std::fflush(nullptr);
  ::_exit(1);
}

int SetOutput(int fd) {
  std::lock_guard lock(mu);
  int old = outputFd;
  outputFd = fd;
  return old;
}

}  // namespace platform::log
