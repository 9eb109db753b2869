/*
 * Decodes a message body, framed by a length or by chunks, from input that comes in pieces of any
 * size. Decode and Skip share one state machine, run, which copies or drops data in bulk and
 * passes the bytes of size lines and trailers one by one to their own parsers. Progress lives in
 * the decoder's fields, so the next call resumes at the byte where the last one stopped. Nothing
 * past the end of the body is consumed.
 */
#include "internal/platform/http/body_decoder.hpp"

#include <algorithm>
#include <cstring>

#include "internal/platform/http/wire.hpp"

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
  // An empty body starts as done: in kData with nothing remaining, run would take n == 0 for a
  // full output and never finish.
  d.state_ = n == 0 ? State::kDone : State::kData;
  return d;
}

BodyDecoder BodyDecoder::Chunked(std::size_t maxTrailer) {
  BodyDecoder d;
  d.chunked_ = true;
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
  s.used = run(in, out.data(), out.size(), false, s.produced);
  return s;
}

// With room at SIZE_MAX a full output never stops the run: a result below in.size() means that the
// body ended or failed.
std::size_t BodyDecoder::Skip(std::span<const char> in) {
  std::size_t produced = 0;
  return run(in, nullptr, SIZE_MAX, true, produced);
}

// Returns how much of in was consumed, a byte that caused a failure included. Given "5", CRLF,
// "hello" and 3 bytes of room, the size line takes 3 bytes and "hel" 3 more: 6 are used,
// remaining_ is 2, and the next call starts at "lo".
std::size_t BodyDecoder::run(std::span<const char> in, char* out, std::size_t room, bool discard,
                             std::size_t& produced) {
  std::size_t i = 0;
  while (i < in.size()) {
    switch (state_) {
      case State::kDone:
      case State::kFailed:
        return i;
      case State::kData: {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
        n = std::min(n, room - produced);
        if (n == 0) {
          return i;  // out is full
        }
        if (!discard) {
          std::memcpy(out + produced, in.data() + i, n);
        }
        produced += n;
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          // Each chunk's data has a CRLF of its own to come. It needs no room, so it is consumed
          // even when the data has just filled out.
          state_ = chunked_ ? State::kDataCR : State::kDone;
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
  // CR, LF and extensions count too, so neither leading zeros nor a long extension can go on
  // without end.
  if (++lineBytes_ > kMaxChunkLine) {
    fail(Fault::kChunkLineTooLong);
    return false;
  }
  auto u = static_cast<unsigned char>(c);
  auto endLine = [&] {
    state_ = State::kLineLF;
    return true;
  };
  switch (state_) {
    case State::kSizeFirst:
    case State::kSize: {
      int v = hexValue(c);
      if (v >= 0) {
        // The shift by 4 would lose a bit set in the top four. Sixteen digits F fit, as 2^64 - 1,
        // and a seventeenth is refused; leading zeros do no harm.
        if (remaining_ >> 60) {
          break;  // past 64 bits
        }
        remaining_ = remaining_ << 4 | static_cast<unsigned>(v);
        state_ = State::kSize;
        return true;
      }
      // A line without a digit is malformed; read as size 0 it would pass for the last chunk.
      if (state_ == State::kSizeFirst) {
        break;
      }
      if (c == '\r') {
        return endLine();
      }
      if (c == ';') {
        state_ = State::kExtName0;
        return true;
      }
      if (wire::IsOWS(c)) {
        state_ = State::kSizeWs;
        return true;
      }
      break;
    }
    case State::kSizeWs:
    case State::kExtValueWs:
      if (wire::IsOWS(c)) {
        return true;
      }
      if (c == ';') {
        state_ = State::kExtName0;
        return true;
      }
      // White space right after the size must lead to a ";": "5 " and CR is refused, while white
      // space after an extension's value may end the line.
      if (c == '\r' && state_ == State::kExtValueWs) {
        return endLine();
      }
      break;
    case State::kExtName0:
      if (wire::IsOWS(c)) {
        return true;
      }
      if (wire::IsTokenChar(u)) {
        state_ = State::kExtName;
        return true;
      }
      break;
    case State::kExtName:
    case State::kExtNameWs:
      if (wire::IsTokenChar(u) && state_ == State::kExtName) {
        return true;
      }
      if (wire::IsOWS(c)) {
        state_ = State::kExtNameWs;
        return true;
      }
      if (c == '=') {
        state_ = State::kExtValue0;
        return true;
      }
      if (c == ';') {
        state_ = State::kExtName0;
        return true;
      }
      if (c == '\r') {
        return endLine();
      }
      break;
    case State::kExtValue0:
      if (wire::IsOWS(c)) {
        return true;
      }
      if (c == '"') {
        state_ = State::kExtQuoted;
        return true;
      }
      if (wire::IsTokenChar(u)) {
        state_ = State::kExtToken;
        return true;
      }
      break;
    case State::kExtToken:
      if (wire::IsTokenChar(u)) {
        return true;
      }
      if (wire::IsOWS(c)) {
        state_ = State::kExtValueWs;
        return true;
      }
      if (c == ';') {
        state_ = State::kExtName0;
        return true;
      }
      if (c == '\r') {
        return endLine();
      }
      break;
    case State::kExtQuoted:
      // The quote and the backslash are text bytes as well, so both are tested before isTextByte;
      // otherwise the string would never close.
      if (c == '"') {
        state_ = State::kExtValueWs;
        return true;
      }
      if (c == '\\') {
        state_ = State::kExtEscape;
        return true;
      }
      if (isTextByte(u)) {
        return true;
      }
      break;
    case State::kExtEscape:
      if (isTextByte(u)) {
        state_ = State::kExtQuoted;
        return true;
      }
      break;
    case State::kLineLF:
      if (c != '\n') {
        break;
      }
      if (remaining_ > 0) {
        state_ = State::kData;
      } else {
        state_ = State::kTrailer;  // the last chunk
        line_.clear();
      }
      return true;
    default:
      break;
  }
  fail(Fault::kMalformed);
  return false;
}

// One byte of the trailer section: *( field-line CRLF ) CRLF.
bool BodyDecoder::trailerByte(char c) {
  // Line ends count too: "A: b" with its CRLF and the closing CRLF takes 8 bytes, and even an
  // empty trailer section takes 2.
  if (++trailerBytes_ > maxTrailer_) {
    fail(Fault::kTrailerTooLarge);
    return false;
  }
  if (state_ == State::kTrailerLF) {
    if (c != '\n') {
      fail(Fault::kMalformed);
      return false;
    }
    if (line_.empty()) {
      state_ = State::kDone;
      return true;
    }
    // Set before the call, so that a failure found in endTrailerLine is not overwritten.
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
  line_ += c;
  return true;
}

// field-line = field-name ":" OWS field-value OWS
bool BodyDecoder::endTrailerLine() {
  std::string_view l = line_;
  auto colon = l.find(':');
  std::string_view name = l.substr(0, colon);
  // The test for npos must come before the value is cut: npos + 1 wraps to 0, and the whole line
  // would become the value.
  if (colon == std::string_view::npos || !wire::IsToken(name)) {
    fail(Fault::kMalformed);
    return false;
  }
  std::string_view value = wire::TrimOWS(l.substr(colon + 1));
  // name and value are views into line_, which may be cleared only after this call.
  trailer_.Add(name, value);
  line_.clear();
  return true;
}

}  // namespace platform::http
