#include "internal/platform/http/message.hpp"

namespace platform::http {

Task<void> ReplyError(ResponseWriter& w, std::string_view message, int status) {
  // Copied first: the caller's text only has to live until this call starts.
  std::string body(message);
  body += '\n';
  Header& h = w.GetHeader();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  co_await w.WriteHeader(status);
  co_await w.Write(body);
}

}  // namespace platform::http
