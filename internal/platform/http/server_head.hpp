#pragma once
// Private to the server: response head formatting. The caller decides the
// framing; these functions only write it. Values with line breaks are
// flattened so a field can never forge another.
// Thread safety: HttpDate keeps a per-thread cache; the rest is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/header.hpp"

namespace platform::http::detail {

struct HeadFraming {
  bool final = true;                           // false for a 1xx head: fields go out exactly as set
  std::optional<std::uint64_t> contentLength;  // written instead of the handler's
  bool chunked = false;
  bool close = false;        // "Connection: close" replaces the handler's Connection fields
  bool keepAlive10 = false;  // "Connection: keep-alive" for a kept HTTP/1.0 client
};

// Appends status line, fields and the blank line to out.
void AppendResponseHead(std::string& out, int status, const Header& h, const HeadFraming& f);

// Appends "name: value\r\n", line breaks in value turned into spaces.
void AppendField(std::string& out, std::string_view name, std::string_view value);
bool ValidFieldName(std::string_view name);

// "Mon, 02 Jan 2006 15:04:05 GMT" for now, formatted once per second per thread.
std::string_view HttpDate();

}  // namespace platform::http::detail
