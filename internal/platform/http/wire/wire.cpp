#include "internal/platform/http/wire/wire.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>  // the status header below needs it but does not include it

#include <boost/beast/http/status.hpp>

#include "internal/platform/unicode/text.hpp"

namespace platform::http::wire {

namespace {

// Eight bytes at a time: a value is mostly checked for the bytes that end a
// line, and values are short, so the check costs about as much as the copy.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when some byte of w is zero.
constexpr std::uint64_t zeroByte(std::uint64_t w) noexcept { return (w - kOnes) & ~w & kHighs; }

// A word with a CR or LF byte, or with WithNul also a NUL byte.
template <bool WithNul>
constexpr bool breakIn(std::uint64_t w) noexcept {
  return (zeroByte(w ^ (kOnes * '\r')) | zeroByte(w ^ (kOnes * '\n')) | (WithNul ? zeroByte(w) : 0)) != 0;
}

// True when s holds CR or LF, or with WithNul also a NUL byte. No byte loop
// but for a short text: the last word overlaps the one before it.
template <bool WithNul>
bool hasLineBreak(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n < 8) {
    // A copy of a few bytes into a word would be a call of its own.
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] == '\r' || p[i] == '\n' || (WithNul && p[i] == '\0')) {
        return true;
      }
    }
    return false;
  }
  std::uint64_t w = 0;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    if (breakIn<WithNul>(w)) {
      return true;
    }
  }
  std::memcpy(&w, p + n - 8, 8);
  return breakIn<WithNul>(w);
}

// Reason phrases newer than the ones the parser library knows.
std::string_view extraReason(int status) {
  switch (status) {
    case 103:
      return "Early Hints";
    case 308:
      return "Permanent Redirect";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 425:
      return "Too Early";
    case 451:
      return "Unavailable For Legal Reasons";
    default:
      return {};
  }
}

// "404 Not Found": the code and its reason phrase, or "status code N" for a
// code without one.
void appendStatus(std::string& out, int status) {
  if (status >= 100 && status <= 999) {
    // Three digits and the space: every status a head is written with.
    const char code[4] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                          static_cast<char>('0' + status % 10), ' '};
    out.append(code, sizeof code);
  } else {
    AppendDecimal(out, static_cast<std::uint64_t>(status));
    out += ' ';
  }
  std::string_view reason = extraReason(status);
  if (reason.empty()) {
    reason =
        boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  }
  if (reason.empty() || reason.front() == '<') {
    out += "status code ";
    AppendDecimal(out, static_cast<std::uint64_t>(status));
  } else {
    out += reason;
  }
}

std::string closingReply(int status) {
  std::string out = "HTTP/1.1 ";
  appendStatus(out, status);
  out += "\r\n";
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Connection", "close");
  out += "\r\n";
  appendStatus(out, status);
  return out;
}

}  // namespace

std::string_view ClosingReply(int status) {
  static const std::array<std::string, 4> kReplies = {closingReply(400), closingReply(405), closingReply(431),
                                                      closingReply(503)};
  switch (status) {
    case 405:
      return kReplies[1];
    case 431:
      return kReplies[2];
    case 503:
      return kReplies[3];
    default:
      return kReplies[0];
  }
}

std::string_view ContinueHead() {
  static const std::string kHead = [] {
    std::string out;
    AppendResponseHead(out, 100, Header{}, HeadFraming{.final = false});
    return out;
  }();
  return kHead;
}

bool IsToken(std::string_view s) noexcept {
  if (s.empty()) {
    return false;
  }
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) {
      return false;
    }
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) noexcept {
  while (!s.empty() && IsOWS(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsOWS(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

bool NoLineBreak(std::string_view s) noexcept { return !hasLineBreak<true>(s); }

bool NoSpaceOrControl(std::string_view s) noexcept {
  if (s.empty()) {
    return false;
  }
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) {
      return false;
    }
  }
  return true;
}

std::size_t HeadEnd(std::string_view in, HeadScan& scan) noexcept {
  // Line by line: the head ends at the first CR LF CR LF.
  const char* p = in.data();
  while (scan.scanned < in.size()) {
    const void* lf = std::memchr(p + scan.scanned, '\n', in.size() - scan.scanned);
    if (lf == nullptr) {
      scan.scanned = in.size();
      break;
    }
    const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
    ++scan.lines;
    scan.scanned = at + 1;
    if (at >= 3 && p[at - 1] == '\r' && p[at - 2] == '\n' && p[at - 3] == '\r') {
      return scan.scanned;
    }
  }
  return std::string_view::npos;
}

bool IsPrintableASCII(std::string_view s) noexcept {
  for (unsigned char c : s) {
    if (c < ' ' || c > '~') {
      return false;
    }
  }
  return true;
}

void TransferCodings::Add(std::string_view value) {
  seen_ = true;
  ForEachListItem(value, [&](std::string_view coding) {
    ++codings_;
    lastChunked_ = EqualFold(coding, "chunked");
  });
}

Coding TransferCodings::Result() const noexcept {
  if (!seen_) {
    return Coding::kNone;
  }
  return codings_ == 1 && lastChunked_ ? Coding::kChunked : Coding::kOther;
}

std::optional<std::uint64_t> ParseLength(std::string_view v) noexcept {
  if (v.empty()) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
      return std::nullopt;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void AppendDecimal(std::string& out, std::uint64_t v) {
  char b[24];
  auto [p, ec] = std::to_chars(b, b + sizeof b, v);
  (void)ec;
  out.append(b, p);
}

void AppendIPv4(std::string& out, const std::array<unsigned char, 4>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      out += '.';
    }
    AppendDecimal(out, bytes[i]);
  }
}

bool AppendField(std::string& out, std::string_view name, std::string_view value) {
  // One growth of out for the whole line, then plain copies (into bytes
  // that are not cleared first).
  const std::size_t at = out.size();
  const std::size_t size = at + name.size() + value.size() + 4;
  char* v = nullptr;
  // The size the operation is given may be past the one asked for (GCC 12
  // passes the grown capacity): the one asked for is returned.
  out.resize_and_overwrite(size, [&](char* line, std::size_t /*room*/) {
    char* p = line + at;
    // (An empty view may have no data pointer at all: nothing to copy then.)
    if (!name.empty()) {
      std::memcpy(p, name.data(), name.size());
    }
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    v = p;
    if (!value.empty()) {
      std::memcpy(v, value.data(), value.size());
    }
    p += value.size();
    *p++ = '\r';
    *p = '\n';
    return size;
  });
  // A line break in a value would let it forge fields of its own.
  if (!hasLineBreak<true>(value)) {
    return true;
  }
  std::replace_if(
      v, v + value.size(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return false;
}

std::size_t WriteChunkSizeLine(char* line, std::uint64_t n) noexcept {
  auto [p, ec] = std::to_chars(line, line + 16, n, 16);
  (void)ec;
  *p++ = '\r';
  *p++ = '\n';
  return static_cast<std::size_t>(p - line);
}

void AppendLastChunk(std::string& out, const Header& trailer) {
  out += "0\r\n";
  for (const auto& f : trailer) {
    const std::size_t at = out.size();
    if (!IsToken(f.name) || !AppendField(out, f.name, f.value)) {
      out.resize(at);
    }
  }
  out += "\r\n";
}

Error WriteRequestHead(std::string& out, const RequestHead& r) {
  if (!IsToken(r.method)) {
    return Error::New("http: invalid method " + unicode::Quote(r.method));
  }
  if (!NoSpaceOrControl(r.target)) {
    return Error::New("http: invalid request target " + unicode::Quote(r.target));
  }
  if (!NoLineBreak(r.host) || r.host.find(' ') != std::string_view::npos) {
    return Error::New("http: invalid host " + unicode::Quote(r.host));
  }
  out.clear();
  out.append(r.method).append(" ").append(r.target).append(" HTTP/1.1\r\nHost: ");
  out.append(r.host).append("\r\n");
  if (r.header != nullptr) {
    Error bad;
    const bool written = AppendFields(
        out, *r.header,
        [](const Header::Field& f) {
          return !EqualFold(f.name, "Host") && !EqualFold(f.name, "Content-Length") &&
                 !EqualFold(f.name, "Transfer-Encoding");
        },
        [&](const Header::Field& f) {
          if (!IsToken(f.name)) {
            bad = Error::New("http: invalid header field name " + unicode::Quote(f.name));
            return false;
          }
          if (!AppendField(out, f.name, f.value)) {
            bad = Error::New("http: invalid header field value for " + unicode::Quote(f.name));
            return false;
          }
          return true;
        });
    if (!written) {
      return bad;
    }
  }
  if (r.acceptGzip) {
    out.append("Accept-Encoding: gzip\r\n");
  }
  if (r.body) {
    if (r.contentLength) {
      out.append("Content-Length: ");
      AppendDecimal(out, *r.contentLength);
      out.append("\r\n");
    } else {
      out.append("Transfer-Encoding: chunked\r\n");
    }
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    out.append("Content-Length: 0\r\n");
  }
  out.append("\r\n");
  return {};
}

std::string_view HttpDate() {
  thread_local std::time_t cachedSec = -1;
  thread_local char buf[32];
  std::time_t now = std::time(nullptr);
  if (now != cachedSec) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSec = now;
  }
  return buf;
}

void AppendResponseHead(std::string& out, int status, const Header& h, const HeadFraming& f) {
  out += "HTTP/1.1 ";
  appendStatus(out, status);
  out += "\r\n";
  bool hasDate = false;
  AppendFields(
      out, h,
      [&](const Header::Field& field) {
        if (!f.final) {
          return true;
        }
        // The server owns the framing of what it sends.
        if (EqualFold(field.name, "Transfer-Encoding")) {
          return false;
        }
        if (EqualFold(field.name, "Content-Length") && status != 304) {
          return false;
        }
        if (EqualFold(field.name, "Connection") && (f.close || f.keepAlive10)) {
          return false;
        }
        if (EqualFold(field.name, "Date")) {
          hasDate = true;
        }
        return true;
      },
      [&](const Header::Field& field) {
        // A name that is no token is left out.
        if (IsToken(field.name)) {
          AppendField(out, field.name, field.value);
        }
        return true;
      });
  if (f.final) {
    if (f.contentLength) {
      out += "Content-Length: ";
      AppendDecimal(out, *f.contentLength);
      out += "\r\n";
    }
    if (f.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    }
    if (!hasDate) {
      AppendField(out, "Date", HttpDate());
    }
    if (f.close) {
      out += "Connection: close\r\n";
    } else if (f.keepAlive10) {
      out += "Connection: keep-alive\r\n";
    }
  }
  out += "\r\n";
}

}  // namespace platform::http::wire
