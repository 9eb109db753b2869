#include "internal/platform/http/wire/request_head.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace platform::http {

namespace {

using Fault = RequestHeadParser::Fault;

// The bytes of a request target: the visible ones and those from 0x80. No
// space, tab or other control byte, no DEL: the target ends at its space.
constexpr std::array<bool, 256> kTargetChars = [] {
  std::array<bool, 256> t{};
  for (int c = '!'; c < 0x7f; ++c) {
    t[c] = true;
  }
  for (int c = 0x80; c < 0x100; ++c) {
    t[c] = true;
  }
  return t;
}();

// What ends a request line: the version ('d' a digit) and CR LF.
constexpr std::string_view kVersionLine = "HTTP/d.d\r\n";

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

void RequestHeadParser::restart() noexcept {
  head_.methodLen_ = 0;
  head_.targetAt_ = 0;
  head_.targetLen_ = 0;
}

bool RequestHeadParser::startLine() {
  const char* s = base_;
  const std::size_t from = lineAt_;
  std::size_t i = from;
  while (i < size_ && wire::IsTokenChar(static_cast<unsigned char>(s[i]))) {
    ++i;
  }
  if (i == size_) {
    return false;
  }
  if (i == from || s[i] != ' ') {
    fail(Fault::kRequestLine);
    return false;
  }
  const std::size_t methodEnd = i++;
  const std::size_t targetAt = i;
  while (i < size_ && kTargetChars[static_cast<unsigned char>(s[i])]) {
    ++i;
  }
  if (i == size_) {
    return false;
  }
  if (i == targetAt || s[i] != ' ') {
    fail(Fault::kRequestLine);
    return false;
  }
  const std::size_t targetEnd = i++;
  // "HTTP/x.y" and CR LF, refused at the first byte that breaks it.
  const char* v = s + i;
  const std::size_t n = std::min(size_ - i, kVersionLine.size());
  for (std::size_t k = 0; k < n; ++k) {
    const bool fits = kVersionLine[k] == 'd' ? isDigit(v[k]) : v[k] == kVersionLine[k];
    if (!fits) {
      // Past the version only CR LF may stand: a CR without its LF, or a
      // line break of another form, is a broken line ending.
      const bool lineEnding = k == 9 || (k == 8 && (v[k] == '\r' || v[k] == '\n'));
      fail(lineEnding ? Fault::kLineEnding : Fault::kRequestLine);
      return false;
    }
  }
  if (n < kVersionLine.size()) {
    return false;
  }
  const int version = (v[5] - '0') * 10 + (v[7] - '0');
  if (version != 10 && version != 11) {
    fail(Fault::kVersion);
    return false;
  }
  head_.version = version;
  head_.methodLen_ = static_cast<std::uint32_t>(methodEnd - from);
  head_.targetAt_ = static_cast<std::uint32_t>(targetAt);
  head_.targetLen_ = static_cast<std::uint32_t>(targetEnd - targetAt);
  phase_ = Phase::kFields;
  lineAt_ = i + kVersionLine.size();
  return true;
}

void RequestHeadParser::endOfHead() {
  ParsedRequestHead& h = head_;
  // Only chunked alone tells where the body ends, and can be taken apart
  // and passed on. A length beside chunked was refused as it came; beside
  // any other list it is refused with the list.
  const wire::Coding coding = codings();
  if (coding == wire::Coding::kOther) {
    return fail(Fault::kTransferEncoding);
  }
  using Kind = BodyFraming::Kind;
  if (coding == wire::Coding::kChunked) {
    h.framing = {Kind::kChunked, 0};
  } else if (h.hasContentLength) {
    h.framing = {Kind::kLength, h.contentLength};
  } else {
    h.framing = {Kind::kNone, 0};
  }
  h.keepAlive = h.version == 11 ? !closeOption() : keepAliveOption();
  phase_ = Phase::kDone;
}

}  // namespace platform::http
