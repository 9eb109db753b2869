#include "internal/platform/http/wire/head_parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace platform::http {

namespace {

using Fault = HeadParser::Fault;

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

// The first byte of s[from, size) that is no text byte, or size. Eight bytes
// at a time: in a word, the lowest byte below 0x20 or equal to DEL is found
// at once (bytes from 0x80 are text); a tab among them is passed over.
std::size_t scanTextIn(const char* s, std::size_t from, std::size_t size) noexcept {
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
    "malformed request line",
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
    "head too large",
};
static_assert(std::size(kFaultTexts) == static_cast<std::size_t>(Fault::kTooLarge) + 1);

}  // namespace

std::optional<std::string_view> ParsedHead::Get(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < index_.size(); ++i) {
    Field f = (*this)[i];
    if (EqualFold(f.name, name)) {
      return f.value;
    }
  }
  return std::nullopt;
}

void ParsedHead::clear() noexcept {
  bytes_ = {};
  own_.clear();
  index_.clear();
  version = 11;
  framing = {};
  hasContentLength = false;
  contentLength = 0;
  contentLengthListed = false;
  keepAlive = false;
}

std::string_view HeadParser::Describe(Fault f) { return kFaultTexts[static_cast<std::size_t>(f)]; }

HeadParser::HeadParser(std::size_t maxHeadBytes, ParsedHead& head)
    : max_(std::min<std::size_t>(maxHeadBytes, INT32_MAX)), head_(head) {}

void HeadParser::resetLines() noexcept {
  phase_ = Phase::kStartLine;
  fault_ = Fault::kNone;
  lineAt_ = 0;
  end_ = 0;
  pending_ = {};
  chunked_ = false;
  codings_ = {};
  close_ = false;
  keepAlive_ = false;
  head_.clear();
}

std::size_t HeadParser::scanText(std::size_t from) const noexcept { return scanTextIn(base_, from, size_); }

std::size_t HeadParser::ReadInPlace(std::span<char> in) {
  resetLines();
  restart();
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

std::size_t HeadParser::Feed(std::string_view in) {
  if (phase_ != Phase::kStartLine && phase_ != Phase::kFields) {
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

void HeadParser::keepBytes() {
  if (inPlace_) {
    head_.own_.assign(base_, size_);
    base_ = head_.own_.data();
    writable_ = head_.own_.data();
    inPlace_ = false;
  }
}

void HeadParser::parseLines() {
  while (true) {
    if (phase_ == Phase::kStartLine) {
      if (!startLine()) {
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
      return headEnds(lineAt_ + 2);
    }
    if (c == '\n') {
      return fail(Fault::kLineEnding);
    }
    if (!fieldLine()) {
      return;
    }
  }
}

std::size_t HeadParser::lineEnd(std::size_t stop, Fault stray) {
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
  fail(c == '\r' || c == '\n' ? Fault::kLineEnding : stray);
  return kNot;
}

bool HeadParser::fieldLine() {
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
  const std::size_t to = lineEnd(scanText(i + 1));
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

bool HeadParser::foldedLine() {
  const std::size_t to = lineEnd(scanText(lineAt_));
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
  // From here on the value is a copy joined from parts, and bounded: one
  // past the bound is refused before anything is rewritten, so that the
  // same bytes read again are refused again.
  const std::size_t joined = end > i ? f.valueLen + 1 + (end - i) : f.valueLen;
  if (joined > kMaxFoldedValue) {
    fail(Fault::kFoldedTooLong);
    return false;
  }
  if (end > i) {
    // The value so far ends before this line begins, so the part moves
    // left, behind one space, over bytes already read. What it leaves
    // behind, up to this line's end, becomes spaces: the joined lines read
    // as one line of that value, should the same bytes be read again once
    // more of the head has come.
    keepBytes();
    char* b = writable_;
    char* dst = b + f.valueAt + f.valueLen;
    *dst = ' ';
    std::memmove(dst + 1, b + i, end - i);
    std::memset(dst + 1 + (end - i), ' ', to - (f.valueAt + joined));
    f.valueLen = static_cast<std::uint32_t>(joined);
  }
  return true;
}

void HeadParser::closeField() {
  if (!pending_.open) {
    return;
  }
  pending_.open = false;
  const FieldIndex& f = pending_.at;
  head_.index_.push_back(f);
  fieldRules({base_ + f.nameAt, f.nameLen}, {base_ + f.valueAt, f.valueLen});
}

void HeadParser::fieldRules(std::string_view name, std::string_view value) {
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
      if (!head_.hasContentLength) {
        head_.contentLengthListed = value.find(',') != std::string_view::npos;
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

void HeadParser::headEnds(std::size_t end) {
  end_ = end;
  endOfHead();
}

}  // namespace platform::http
