/*
 * Parses a response's status line and, once its fields are read, settles how the body is framed
 * and whether the connection can be kept. startLine leaves the version, status and reason in head_
 * for endOfHead, which weighs them with the request kind given to Reset. That kind outlives
 * restart, so Reset has to set it for each new request.
 */
#include "internal/platform/http/wire/response_head.hpp"

#include <cstring>

namespace platform::http {

namespace {

using Fault = ResponseHeadParser::Fault;

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

void ResponseHeadParser::Reset(bool headRequest) {
  headRequest_ = headRequest;
  resetLines();
  restart();
}

void ResponseHeadParser::restart() noexcept {
  head_.reasonAt_ = 0;
  head_.reasonLen_ = 0;
  head_.status = 0;
}

bool ResponseHeadParser::startLine() {
  const std::size_t from = lineAt_;
  const std::size_t to = lineEnd(scanText(from));
  if (to == std::string::npos) {
    return false;
  }
  const char* s = base_ + from;
  const std::size_t n = to - from;
  // "HTTP/1.1 200 " and the reason.
  if (n < 8 || std::memcmp(s, "HTTP/", 5) != 0 || !isDigit(s[5]) || s[6] != '.' || !isDigit(s[7])) {
    fail(Fault::kStatusLine);
    return false;
  }
  const int version = (s[5] - '0') * 10 + (s[7] - '0');
  if (version != 10 && version != 11) {
    fail(Fault::kVersion);
    return false;
  }
  // The space after the status is required even when the reason is empty: "HTTP/1.1 200 " has 13
  // bytes and passes with a reason of length 0, while the same line without its last space has 12
  // and is refused.
  if (n < 13 || s[8] != ' ' || !isDigit(s[9]) || !isDigit(s[10]) || !isDigit(s[11]) || s[12] != ' ') {
    fail(Fault::kStatusLine);
    return false;
  }
  const int status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
  head_.version = version;
  head_.status = status;  // also when refused, for the caller's message
  if (status < 100 || status > 599) {
    fail(Fault::kStatusRange);
    return false;
  }
  head_.reasonAt_ = static_cast<std::uint32_t>(from + 13);
  head_.reasonLen_ = static_cast<std::uint32_t>(n - 13);
  phase_ = Phase::kFields;
  lineAt_ = to + 2;
  return true;
}

void ResponseHeadParser::endOfHead() {
  ResponseHead& h = head_;
  // Only chunked alone can be taken apart and passed on (a 1xx has no
  // body to take apart).
  if (h.status >= 200 && codings() == wire::Coding::kOther) {
    return fail(Fault::kTransferEncoding);
  }
  using Kind = BodyFraming::Kind;
  // Tested before the fields: an answer to HEAD with Content-Length 500 is framed as kNone, so
  // nobody waits for 500 bytes that never come.
  if (headRequest_ || h.status < 200 || h.status == 204 || h.status == 304) {
    h.framing = {Kind::kNone, 0};
  } else if (chunked()) {
    h.framing = {Kind::kChunked, 0};
  } else if (h.hasContentLength) {
    h.framing = {Kind::kLength, h.contentLength};
  } else {
    h.framing = {Kind::kClose, 0};
  }
  // A kClose body ends only with the connection, which overrules any keep-alive option.
  h.keepAlive = (h.version == 11 ? !closeOption() : keepAliveOption()) && h.framing.kind != Kind::kClose;
  phase_ = Phase::kDone;
}

}  // namespace platform::http
