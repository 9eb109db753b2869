#include "internal/platform/http/wire/response_head.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "internal/platform/http/wire/header.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace platform::http {

namespace {

using Fault = ResponseHeadParser::Fault;

// The bytes a value or a reason may hold: tab, the visible bytes, space, and
// bytes from 0x80 (obs-text). CR, LF, NUL, DEL and the other controls not.
constexpr std::array<bool, 256> kTextChars = [] {
  std::array<bool, 256> t{};
  t['\t'] = true;
  for (int c = ' '; c < 0x7f; ++c) {
    t[c] = true;
  }
  for (int c = 0x80; c < 0x100; ++c) {
    t[c] = true;
  }
  return t;
}();

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The first byte of s[from, size) that is no text byte, or size. Eight bytes
// at a time: in a word, the lowest byte below 0x20 or equal to DEL is found
// at once (bytes from 0x80 are text); a tab among them is passed over.
std::size_t scanText(const char* s, std::size_t from, std::size_t size) noexcept {
  static_assert(std::endian::native == std::endian::little, "the lowest set bit is the first byte");
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t i = from;
  while (i + 8 <= size) {
    std::uint64_t w = 0;
    std::memcpy(&w, s + i, 8);
    // Flags each byte below 0x20, and each DEL; the lowest flag is exact
    // (a borrow only runs upwards, from a flagged byte).
    const std::uint64_t low = (w - kOnes * 0x20) & ~w & kHighs;
    const std::uint64_t del = ((w ^ (kOnes * 0x7f)) - kOnes) & ~(w ^ (kOnes * 0x7f)) & kHighs;
    const std::uint64_t hit = low | del;
    if (hit == 0) {
      i += 8;
      continue;
    }
    const std::size_t k = i + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
    if (s[k] != '\t') {
      return k;
    }
    i = k + 1;
  }
  for (; i < size; ++i) {
    if (!kTextChars[static_cast<unsigned char>(s[i])]) {
      return i;
    }
  }
  return size;
}

// Calls fn(token) for each token of a comma-separated list of tokens, empty
// elements allowed ("a, , b"); false when anything else stands in it (two
// tokens without a comma between them, a byte that is no token).
template <class Fn>
bool forEachToken(std::string_view v, Fn&& fn) {
  bool needComma = false;
  std::size_t i = 0;
  while (true) {
    while (i < v.size() && wire::IsOWS(v[i])) {
      ++i;
    }
    if (i == v.size()) {
      return true;
    }
    if (v[i] == ',') {
      needComma = false;
      ++i;
      continue;
    }
    if (needComma || !wire::IsTokenChar(static_cast<unsigned char>(v[i]))) {
      return false;
    }
    const std::size_t at = i;
    while (i < v.size() && wire::IsTokenChar(static_cast<unsigned char>(v[i]))) {
      ++i;
    }
    fn(v.substr(at, i - at));
    needComma = true;
  }
}

// Whether a Transfer-Encoding value frames the body as chunks, as a
// general parser reads it: its first "chunked" is its last coding, the list
// read as tokens up to the first byte that breaks it.
bool endsInChunked(std::string_view v) {
  enum { kBefore, kLast, kAfter } at = kBefore;
  forEachToken(v, [&](std::string_view coding) {
    if (at == kBefore) {
      at = EqualFold(coding, "chunked") ? kLast : kBefore;
    } else {
      at = kAfter;
    }
  });
  return at == kLast;
}

// A Content-Length value: a decimal number, or a comma-separated list of
// them without empty elements, all equal. kNone with the number in n.
Fault parseLength(std::string_view v, std::uint64_t& n) {
  bool have = false;
  while (true) {
    const auto comma = v.find(',');
    const std::string_view item = wire::TrimOWS(v.substr(0, comma));
    if (item.empty()) {
      return Fault::kContentLength;
    }
    const auto x = wire::ParseLength(item);
    if (!x) {
      return Fault::kContentLength;
    }
    if (have && *x != n) {
      return Fault::kContentLengths;
    }
    n = *x;
    have = true;
    if (comma == std::string_view::npos) {
      return Fault::kNone;
    }
    v.remove_prefix(comma + 1);
  }
}

// The fields whose values the parser reads itself.
enum class Rule : std::uint8_t { kConnection, kContentLength, kTransferEncoding };
struct NamedRule {
  std::string_view name;
  Rule rule;
};
constexpr NamedRule kRules[] = {
    {"Connection", Rule::kConnection},
    {"Proxy-Connection", Rule::kConnection},
    {"Content-Length", Rule::kContentLength},
    {"Transfer-Encoding", Rule::kTransferEncoding},
};

// One bit per length a rule's name has: most fields are told apart from
// every rule by their name's length alone.
constexpr std::uint64_t kRuleLengths = [] {
  std::uint64_t bits = 0;
  for (const auto& r : kRules) {
    bits |= std::uint64_t{1} << r.name.size();
  }
  return bits;
}();

constexpr std::string_view kFaultTexts[] = {
    "",
    "malformed status line",
    "unsupported http version",
    "status code out of range",
    "malformed line ending",
    "malformed field name",
    "malformed field value",
    "folded field value too long",
    "malformed connection field",
    "malformed content-length",
    "conflicting content-length",
    "unsupported transfer-encoding",
    "content-length with transfer-encoding",
    "response head too large",
};
static_assert(std::size(kFaultTexts) == static_cast<std::size_t>(Fault::kTooLarge) + 1);

}  // namespace

std::optional<std::string_view> ResponseHead::Get(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < index_.size(); ++i) {
    Field f = (*this)[i];
    if (EqualFold(f.name, name)) {
      return f.value;
    }
  }
  return std::nullopt;
}

std::string_view ResponseHeadParser::Describe(Fault f) { return kFaultTexts[static_cast<std::size_t>(f)]; }

ResponseHeadParser::ResponseHeadParser(std::size_t maxHeadBytes)
    : max_(std::min<std::size_t>(maxHeadBytes, INT32_MAX)) {}

void ResponseHeadParser::Reset(bool headRequest) {
  headRequest_ = headRequest;
  phase_ = Phase::kStatusLine;
  fault_ = Fault::kNone;
  lineAt_ = 0;
  end_ = 0;
  pending_ = {};
  chunked_ = false;
  codings_ = {};
  close_ = false;
  keepAlive_ = false;
  head_.bytes_ = {};
  head_.own_.clear();
  head_.index_.clear();
  head_.reasonAt_ = 0;
  head_.reasonLen_ = 0;
  head_.version = 11;
  head_.status = 0;
  head_.framing = {};
  head_.hasContentLength = false;
  head_.contentLength = 0;
  head_.keepAlive = false;
}

std::size_t ResponseHeadParser::ReadInPlace(std::span<char> in) {
  Reset(headRequest_);
  base_ = in.data();
  writable_ = in.data();
  size_ = std::min(in.size(), max_);
  inPlace_ = false;
  parseLines();
  const std::size_t kept = phase_ == Phase::kDone ? end_ : size_;
  head_.bytes_ = {in.data(), kept};
  base_ = nullptr;
  writable_ = nullptr;
  if (phase_ != Phase::kDone && phase_ != Phase::kFailed && size_ >= max_) {
    fail(Fault::kTooLarge);
  }
  return kept;
}

std::size_t ResponseHeadParser::Feed(std::string_view in) {
  if (phase_ != Phase::kStatusLine && phase_ != Phase::kFields) {
    return 0;
  }
  std::string& bytes = head_.own_;
  const std::size_t before = bytes.size();
  const std::size_t avail = std::min(in.size(), max_ - before);
  // A head that comes in one piece (the usual case) is read where it lies
  // and then copied once, up to its end; later pieces of a head join the
  // copy first, and what follows the head is cut off it again.
  inPlace_ = before == 0;
  if (inPlace_) {
    base_ = in.data();
    writable_ = nullptr;
  } else {
    bytes.append(in.data(), avail);
    base_ = bytes.data();
    writable_ = bytes.data();
  }
  size_ = before + avail;
  parseLines();
  const std::size_t kept = phase_ == Phase::kDone ? end_ : size_;
  if (inPlace_) {
    bytes.assign(in.data(), kept);
  } else {
    bytes.resize(kept);
  }
  head_.bytes_ = bytes;
  base_ = nullptr;
  writable_ = nullptr;
  if (phase_ != Phase::kDone && phase_ != Phase::kFailed && size_ >= max_) {
    // The head filled its limit without ending: it cannot end in time.
    fail(Fault::kTooLarge);
  }
  return kept - before;
}

void ResponseHeadParser::keepBytes() {
  if (inPlace_) {
    head_.own_.assign(base_, size_);
    base_ = head_.own_.data();
    writable_ = head_.own_.data();
    inPlace_ = false;
  }
}

void ResponseHeadParser::parseLines() {
  while (true) {
    if (phase_ == Phase::kStatusLine) {
      if (!statusLine()) {
        return;
      }
      continue;
    }
    if (phase_ != Phase::kFields || lineAt_ == size_) {
      return;
    }
    // The first byte of a line tells whether it continues the field before.
    const char c = base_[lineAt_];
    if (wire::IsOWS(c)) {
      if (!pending_.open) {
        return fail(Fault::kFieldName);  // white space before the first field
      }
      if (!foldedLine()) {
        return;
      }
      continue;
    }
    closeField();
    if (phase_ == Phase::kFailed) {
      return;
    }
    if (c == '\r') {
      if (lineAt_ + 1 == size_) {
        return;
      }
      if (base_[lineAt_ + 1] != '\n') {
        return fail(Fault::kLineEnding);
      }
      return endOfHead(lineAt_ + 2);
    }
    if (c == '\n') {
      return fail(Fault::kLineEnding);
    }
    if (!fieldLine()) {
      return;
    }
  }
}

std::size_t ResponseHeadParser::lineEnd(std::size_t stop) {
  constexpr auto kNot = std::string::npos;
  if (stop == size_) {
    return kNot;
  }
  const char c = base_[stop];
  if (c == '\r') {
    if (stop + 1 == size_) {
      return kNot;
    }
    if (base_[stop + 1] == '\n') {
      return stop;
    }
  }
  fail(c == '\r' || c == '\n' ? Fault::kLineEnding : Fault::kFieldValue);
  return kNot;
}

bool ResponseHeadParser::statusLine() {
  const std::size_t from = lineAt_;
  const std::size_t to = lineEnd(scanText(base_, from, size_));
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

bool ResponseHeadParser::fieldLine() {
  const char* b = base_;
  const std::size_t from = lineAt_;
  std::size_t i = from;
  while (i < size_ && wire::IsTokenChar(static_cast<unsigned char>(b[i]))) {
    ++i;
  }
  if (i == size_) {
    return false;
  }
  if (i == from || b[i] != ':') {
    fail(Fault::kFieldName);
    return false;
  }
  const std::size_t nameEnd = i;
  const std::size_t to = lineEnd(scanText(b, i + 1, size_));
  if (to == std::string::npos) {
    return false;
  }
  ++i;
  while (i < to && wire::IsOWS(b[i])) {
    ++i;
  }
  std::size_t end = to;
  while (end > i && wire::IsOWS(b[end - 1])) {
    --end;
  }
  pending_.open = true;
  pending_.at = FieldIndex{};
  pending_.at.nameAt = static_cast<std::uint32_t>(from);
  pending_.at.nameLen = static_cast<std::uint32_t>(nameEnd - from);
  pending_.at.valueAt = static_cast<std::uint32_t>(i);
  pending_.at.valueLen = static_cast<std::uint32_t>(end - i);
  lineAt_ = to + 2;
  return true;
}

bool ResponseHeadParser::foldedLine() {
  const std::size_t to = lineEnd(scanText(base_, lineAt_, size_));
  if (to == std::string::npos) {
    return false;
  }
  std::size_t i = lineAt_;
  lineAt_ = to + 2;
  while (i < to && wire::IsOWS(base_[i])) {
    ++i;
  }
  std::size_t end = to;
  while (end > i && wire::IsOWS(base_[end - 1])) {
    --end;
  }
  FieldIndex& f = pending_.at;
  f.folded = 1;
  if (f.valueLen == 0) {
    // Nothing before: this part is the value so far, where it stands.
    f.valueAt = static_cast<std::uint32_t>(i);
    f.valueLen = static_cast<std::uint32_t>(end - i);
    return true;
  }
  // From here on the value is a copy joined from parts, and bounded.
  if (end > i) {
    // The value so far ends before this line begins, so the part moves
    // left, behind one space, over bytes already read.
    keepBytes();
    char* b = writable_;
    char* dst = b + f.valueAt + f.valueLen;
    *dst = ' ';
    std::memmove(dst + 1, b + i, end - i);
    f.valueLen += static_cast<std::uint32_t>(1 + end - i);
  }
  if (f.valueLen > kMaxFoldedValue) {
    fail(Fault::kFoldedTooLong);
    return false;
  }
  return true;
}

void ResponseHeadParser::closeField() {
  if (!pending_.open) {
    return;
  }
  pending_.open = false;
  const FieldIndex& f = pending_.at;
  head_.index_.push_back(f);
  fieldRules({base_ + f.nameAt, f.nameLen}, {base_ + f.valueAt, f.valueLen});
}

void ResponseHeadParser::fieldRules(std::string_view name, std::string_view value) {
  // Most fields are none of them: their names' lengths tell.
  if (name.size() >= 64 || ((kRuleLengths >> name.size()) & 1) == 0) {
    return;
  }
  const NamedRule* hit = nullptr;
  for (const auto& r : kRules) {
    if (EqualFold(name, r.name)) {
      hit = &r;
      break;
    }
  }
  if (hit == nullptr) {
    return;
  }
  switch (hit->rule) {
    case Rule::kConnection: {
      const bool ok = forEachToken(value, [&](std::string_view option) {
        close_ = close_ || EqualFold(option, "close");
        keepAlive_ = keepAlive_ || EqualFold(option, "keep-alive");
      });
      if (!ok) {
        fail(Fault::kConnection);
      }
      return;
    }
    case Rule::kContentLength: {
      if (chunked_) {
        return fail(Fault::kLengthAndCoding);
      }
      std::uint64_t n = 0;
      if (auto f = parseLength(value, n); f != Fault::kNone) {
        return fail(f);
      }
      if (head_.hasContentLength && n != head_.contentLength) {
        return fail(Fault::kContentLengths);
      }
      head_.hasContentLength = true;
      head_.contentLength = n;
      return;
    }
    case Rule::kTransferEncoding: {
      if (chunked_) {
        return fail(Fault::kTransferEncoding);  // a coding after chunked
      }
      if (head_.hasContentLength) {
        return fail(Fault::kLengthAndCoding);
      }
      codings_.Add(value);
      chunked_ = endsInChunked(value);
      return;
    }
  }
}

void ResponseHeadParser::endOfHead(std::size_t end) {
  ResponseHead& h = head_;
  // Only chunked alone can be taken apart and passed on (a 1xx has no
  // body to take apart).
  if (h.status >= 200 && codings_.Result() == wire::Coding::kOther) {
    return fail(Fault::kTransferEncoding);
  }
  end_ = end;
  using Kind = BodyFraming::Kind;
  if (headRequest_ || h.status < 200 || h.status == 204 || h.status == 304) {
    h.framing = {Kind::kNone, 0};
  } else if (chunked_) {
    h.framing = {Kind::kChunked, 0};
  } else if (h.hasContentLength) {
    h.framing = {Kind::kLength, h.contentLength};
  } else {
    h.framing = {Kind::kClose, 0};
  }
  h.keepAlive = (h.version == 11 ? !close_ : keepAlive_) && h.framing.kind != Kind::kClose;
  phase_ = Phase::kDone;
}

}  // namespace platform::http
