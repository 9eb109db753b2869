#include "internal/platform/http/message/message.hpp"

#include <string>
#include <utility>

namespace platform::http {

bool IsMalformedBody(const Error& err) {
  return Is(err, ErrBodyMalformed) || Is(err, ErrBodyChunkLine) || Is(err, ErrBodyTrailer);
}

// The message is taken by value: a coroutine starts when it is awaited, and a
// view could by then point at a temporary of the caller's.
Task<void> ReplyError(ResponseWriter& w, std::string message, int status) {
  const std::string body = std::move(message) + '\n';
  Header& h = w.GetHeader();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  co_await w.WriteHeader(status);
  co_await w.Write(body);
}

}  // namespace platform::http
