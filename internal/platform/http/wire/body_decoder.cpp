/*
 * Decodes a message body, either of fixed length or chunked, as a state machine that may be fed
 * input cut at any byte. Decode, Skip and DecodeInPlace share run(), which moves body data in
 * blocks and passes framing bytes one at a time to chunkLineByte or trailerByte. The three differ
 * only in whether data is copied, dropped or returned as a view of the input. Each reports how
 * much input it used, and the caller must present the remainder again. Once the state is kDone or
 * kFailed, no more input is consumed.
 */
#include "internal/platform/http/wire/body_decoder.hpp"

#include <algorithm>
#include <cstring>

#include "internal/platform/http/wire/wire.hpp"

namespace platform::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// HTAB, SP, VCHAR and obs-text: a field value byte, and equally qdtext or
// the second byte of a quoted-pair in a chunk extension.
bool isTextByte(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f); }

}  // namespace

BodyDecoder BodyDecoder::Length(std::uint64_t n) {
  BodyDecoder d;
  d.remaining_ = n;
  // A zero length must start as done: in kData, run() takes a block of no bytes to mean that the
  // output is full.
  d.state_ = n == 0 ? State::kDone : State::kData;
  return d;
}

BodyDecoder BodyDecoder::Chunked(std::size_t maxTrailer, HeadBudget* budget) {
  BodyDecoder d;
  d.chunked_ = true;
  // Growth of a long trailer line and the stored trailer fields are both charged to the one
  // budget.
  d.lineCharge_.Rebind(budget);
  d.trailer_.CountAgainst(budget);
  d.maxTrailer_ = maxTrailer;
  d.state_ = State::kSizeFirst;
  return d;
}

std::string_view BodyDecoder::Describe(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "no error";
    case Fault::kMalformed:
      return "malformed chunked encoding";
    case Fault::kChunkLineTooLong:
      return "chunk line too long";
    case Fault::kTrailerTooLarge:
      return "trailer section too large";
  }
  return "unknown";
}

BodyDecoder::Step BodyDecoder::Decode(std::span<const char> in, std::span<char> out) {
  Step s;
  s.used = run(in, out.data(), out.size(), Sink::kCopy, s.produced);
  return s;
}

std::size_t BodyDecoder::Skip(std::span<const char> in) {
  std::size_t produced = 0;
  // SIZE_MAX as room means that the data is never held back for lack of space, while chunk framing
  // is still checked in full.
  return run(in, nullptr, SIZE_MAX, Sink::kDrop, produced);
}

BodyDecoder::InPlace BodyDecoder::DecodeInPlace(std::span<const char> in, std::size_t max) {
  std::size_t n = 0;
  // For "5\r\nhello\r\n" and a max of 5 or more, run() uses 8 bytes with n = 5, so the view starts
  // at offset 3 and holds "hello". The closing CR LF is left for the next call. Input with framing
  // alone gives an empty view.
  const std::size_t used = run(in, nullptr, max, Sink::kInPlace, n);
  // The run is the last n bytes consumed: run stops right after it.
  return {used, in.subspan(used - n, n)};
}

std::size_t BodyDecoder::run(std::span<const char> in, char* out, std::size_t room, Sink sink,
                             std::size_t& produced) {
  std::size_t i = 0;
  while (i < in.size()) {
    switch (state_) {
      case State::kDone:
      case State::kFailed:
        return i;
      case State::kData: {
        // The minimum is taken in 64 bits before the cast, so a remaining_ larger than size_t is
        // not cut short.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
        n = std::min(n, room - produced);
        // Neither remaining_ nor the input can be zero here, so only lack of room leads to this.
        if (n == 0) {
          return i;  // out is full
        }
        if (sink == Sink::kCopy) {
          std::memcpy(out + produced, in.data() + i, n);
        }
        produced += n;
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          state_ = chunked_ ? State::kDataCR : State::kDone;
        }
        // The next data would lie beyond a chunk boundary, and one view cannot span the framing
        // between.
        if (sink == Sink::kInPlace) {
          return i;
        }
        break;
      }
      case State::kDataCR:
        if (in[i++] != '\r') {
          fail(Fault::kMalformed);
          return i;
        }
        state_ = State::kDataLF;
        break;
      case State::kDataLF:
        if (in[i++] != '\n') {
          fail(Fault::kMalformed);
          return i;
        }
        state_ = State::kSizeFirst;
        // kMaxChunkLine applies to each chunk-size line by itself, so its count starts again.
        lineBytes_ = 0;
        remaining_ = 0;
        break;
      case State::kTrailer:
      case State::kTrailerLF:
        if (!trailerByte(in[i++])) {
          return i;
        }
        break;
      default:
        if (!chunkLineByte(in[i++])) {
          return i;
        }
        break;
    }
  }
  return i;
}

// One byte of a chunk-size line:
//   1*HEXDIG *( BWS ";" BWS ext-name [ BWS "=" BWS ( token / quoted-string ) ] ) CRLF
bool BodyDecoder::chunkLineByte(char c) {
  // Counts every byte of the line including CR LF, which also bounds extensions and leading zeros.
  if (++lineBytes_ > kMaxChunkLine) {
    fail(Fault::kChunkLineTooLong);
    return false;
  }
  auto u = static_cast<unsigned char>(c);
  auto go = [&](State next) {
    if (next == State::kFailed) {
      fail(Fault::kMalformed);
      return false;
    }
    state_ = next;
    return true;
  };
  switch (state_) {
    case State::kSizeFirst:
    case State::kSize:
      if (int v = hexValue(c); v >= 0) {
        // Another digit would push the top four bits out. Sixteen significant hex digits fit; a
        // seventeenth fails here.
        if (remaining_ >> 60) {
          return go(State::kFailed);  // past 64 bits
        }
        // For "1a" the value goes from 1 to 1 * 16 + 10 = 26.
        remaining_ = remaining_ << 4 | static_cast<unsigned>(v);
        return go(State::kSize);
      }
      // At least one digit is required; after that, a byte that is no digit is judged by the table
      // below.
      if (state_ == State::kSizeFirst) {
        return go(State::kFailed);
      }
      break;
    // Handled before the table because ';', '=' and white space are ordinary text inside quotes. A
    // CR is not, so a quoted string cannot run past the line.
    case State::kExtQuoted:
      return go(c == '"'        ? State::kExtValueWs
                : c == '\\'     ? State::kExtEscape
                : isTextByte(u) ? State::kExtQuoted
                                : State::kFailed);
    case State::kExtEscape:
      return go(isTextByte(u) ? State::kExtQuoted : State::kFailed);
    case State::kLineLF:
      if (c != '\n') {
        return go(State::kFailed);
      }
      // The size is complete only now, and zero marks the last chunk, however many zeros spelled
      // it.
      if (remaining_ == 0) {
        line_.clear();  // the last chunk: its trailer section follows
        return go(State::kTrailer);
      }
      return go(State::kData);
    default:
      break;
  }
  // The rest of the line, as data: where each kind of byte leads from each
  // state; kFailed where it may not come. White space is allowed only
  // around the ';' and '=' of an extension, never between the size and the
  // line end.
  struct Next {
    State ows, semi, equals, quote, cr, token;
  };
  constexpr State kNo = State::kFailed;
  // "5;a=b" and CR runs kSize, kExtName0, kExtName, kExtValue0, kExtToken, kLineLF. "5", a space
  // and CR fails, since kSizeWs has no way on for a CR.
  const Next n = [this]() -> Next {
    switch (state_) {
      case State::kSize:
        return {State::kSizeWs, State::kExtName0, kNo, kNo, State::kLineLF, kNo};
      case State::kSizeWs:
        return {State::kSizeWs, State::kExtName0, kNo, kNo, kNo, kNo};
      case State::kExtName0:
        return {State::kExtName0, kNo, kNo, kNo, kNo, State::kExtName};
      case State::kExtName:
        return {State::kExtNameWs, State::kExtName0, State::kExtValue0, kNo, State::kLineLF, State::kExtName};
      case State::kExtNameWs:
        return {State::kExtNameWs, State::kExtName0, State::kExtValue0, kNo, State::kLineLF, kNo};
      case State::kExtValue0:
        return {State::kExtValue0, kNo, kNo, State::kExtQuoted, kNo, State::kExtToken};
      case State::kExtToken:
        return {State::kExtValueWs, State::kExtName0, kNo, kNo, State::kLineLF, State::kExtToken};
      case State::kExtValueWs:
        return {State::kExtValueWs, State::kExtName0, kNo, kNo, State::kLineLF, kNo};
      default:
        return {kNo, kNo, kNo, kNo, kNo, kNo};
    }
  }();
  if (wire::IsOWS(c)) {
    return go(n.ows);
  }
  switch (c) {
    case ';':
      return go(n.semi);
    case '=':
      return go(n.equals);
    case '"':
      return go(n.quote);
    case '\r':
      return go(n.cr);
    default:
      return go(wire::IsTokenChar(u) ? n.token : kNo);
  }
}

// One byte of the trailer section: *( field-line CRLF ) CRLF.
bool BodyDecoder::trailerByte(char c) {
  // The limit covers the whole section with its line ends, so even an empty one uses 2 bytes.
  if (++trailerBytes_ > maxTrailer_) {
    fail(Fault::kTrailerTooLarge);
    return false;
  }
  if (state_ == State::kTrailerLF) {
    if (c != '\n') {
      fail(Fault::kMalformed);
      return false;
    }
    // An empty line_ at the line end is the blank line that closes the section and the body.
    if (line_.empty()) {
      state_ = State::kDone;
      return true;
    }
    state_ = State::kTrailer;
    return endTrailerLine();
  }
  if (c == '\r') {
    state_ = State::kTrailerLF;
    return true;
  }
  auto u = static_cast<unsigned char>(c);
  // A line may not start with white space (no folding), and holds no
  // control bytes but the tab.
  if ((line_.empty() && wire::IsOWS(c)) || !(isTextByte(u) || c == ':')) {
    fail(Fault::kMalformed);
    return false;
  }
  if (line_.size() == line_.capacity() && line_.size() >= kMaxChunkLine) {
    // A long line grows by doubling, within the budget.
    const std::size_t room = 2 * line_.capacity();
    // The doubled size is charged before the memory is reserved, so a refused line never gets it.
    // Growth of lines shorter than kMaxChunkLine is not charged here.
    if (!lineCharge_.TryResize(room)) {
      fail(Fault::kTrailerTooLarge);
      return false;
    }
    line_.reserve(room);
  }
  line_ += c;
  return true;
}

// field-line = field-name ":" OWS field-value OWS
bool BodyDecoder::endTrailerLine() {
  std::string_view l = line_;
  auto colon = l.find(':');
  std::string_view name = l.substr(0, colon);
  // The first colon splits the line, so a value may contain more of them. White space before the
  // colon makes the name an invalid token and fails.
  if (colon == std::string_view::npos || !wire::IsToken(name)) {
    fail(Fault::kMalformed);
    return false;
  }
  // "X-Sum:  abc " gives the name "X-Sum" and the value "abc".
  std::string_view value = wire::TrimOWS(l.substr(colon + 1));
  if (!trailer_.TryAdd(name, value)) {
    fail(Fault::kTrailerTooLarge);
    return false;
  }
  // Cleared only after TryAdd, because name and value point into line_. It must be empty before
  // the next line, as trailerByte detects the closing blank line by that.
  line_.clear();
  return true;
}

}  // namespace platform::http
