#pragma once
// Decodes a message body framed by a declared length or by chunks, for
// request bodies (server) and response bodies (transport) alike.
//
// Chunked framing is read strictly: one hex size without sign, prefix or
// surrounding white space, extensions as tokens or quoted strings, every line
// ended by CR LF, the data followed by CR LF, trailer fields as in a head
// (no folding). The decoder consumes its input a byte at a time where it must,
// so the caller never has to hold a whole chunk line or trailer section: a
// chunk line longer than kMaxChunkLine or a trailer section longer than the
// limit given at construction is a fault, whatever arrives after it.
//
// A value type, cheap to copy: a copy run over bytes already received tells
// whether they are well framed without disturbing the original.
//
// Not thread safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/http/wire/header.hpp"

namespace platform::http {

class BodyDecoder {
 public:
  static constexpr std::size_t kMaxChunkLine = 4096;

  enum class Fault {
    kNone,
    kMalformed,         // a framing error in the chunked encoding
    kChunkLineTooLong,  // a chunk-size line with its extensions past kMaxChunkLine
    kTrailerTooLarge,   // the trailer section past its limit
  };

  // A body of exactly n bytes.
  static BodyDecoder Length(std::uint64_t n);
  // A chunked body whose trailer section may hold up to maxTrailer bytes.
  // What the trailer takes counts against budget (nullptr: none); a
  // trailer the budget cannot hold fails as kTrailerTooLarge.
  static BodyDecoder Chunked(std::size_t maxTrailer, HeadBudget* budget = nullptr);

  struct Step {
    std::size_t used = 0;      // input bytes consumed
    std::size_t produced = 0;  // body bytes written to out
  };
  // Consumes input and writes body bytes to out until the input is used up,
  // out is full, the body ends or a fault shows. Stops at the end of the
  // body: what follows belongs to the next message.
  Step Decode(std::span<const char> in, std::span<char> out);
  // Like Decode, with the body bytes dropped instead of copied.
  std::size_t Skip(std::span<const char> in);
  // Like Decode, with the body bytes left where they lie in the input:
  // consumes the framing before the first run of body bytes and that run
  // (at most max bytes of it), and stops there. data is that run, a part of
  // in; empty when the input ends first, the body ends or a fault shows.
  struct InPlace {
    std::size_t used = 0;  // input bytes consumed, the run's included
    std::span<const char> data;
  };
  InPlace DecodeInPlace(std::span<const char> in, std::size_t max);

  bool Done() const noexcept { return state_ == State::kDone; }
  Fault Failure() const noexcept { return fault_; }
  bool Chunked() const noexcept { return chunked_; }
  // Body bytes still expected under a declared length (0 for chunked bodies).
  std::uint64_t Remaining() const noexcept { return chunked_ ? 0 : remaining_; }
  // Trailer fields; complete once Done.
  Header& Trailer() noexcept { return trailer_; }
  const Header& Trailer() const noexcept { return trailer_; }

  static std::string_view Describe(Fault f);

 private:
  enum class State : std::uint8_t {
    kSizeFirst,   // the first hex digit of a chunk size
    kSize,        // further hex digits
    kSizeWs,      // white space after the size: only ';' may follow
    kExtName0,    // before an extension name (white space allowed)
    kExtName,     // in an extension name
    kExtNameWs,   // white space after a name: '=', ';' or the line end
    kExtValue0,   // after '=' (white space allowed)
    kExtToken,    // in a token value
    kExtQuoted,   // in a quoted-string value
    kExtEscape,   // after a backslash in a quoted string
    kExtValueWs,  // white space after a value: ';' or the line end
    kLineLF,      // a CR ended the chunk line; LF must follow
    kData,        // chunk data (or the body of a declared length)
    kDataCR,      // CR after the data
    kDataLF,      // LF after the data
    kTrailer,     // a trailer line, or the empty line that ends the section
    kTrailerLF,   // LF after a trailer line's CR
    kDone,
    kFailed,
  };

  // What run does with body bytes: copies them to out, drops them, or
  // leaves them in place and stops after the first run of them.
  enum class Sink : std::uint8_t { kCopy, kDrop, kInPlace };
  std::size_t run(std::span<const char> in, char* out, std::size_t room, Sink sink, std::size_t& produced);
  bool chunkLineByte(char c);
  bool trailerByte(char c);
  bool endTrailerLine();
  void fail(Fault f) {
    fault_ = f;
    state_ = State::kFailed;
  }

  State state_ = State::kDone;
  Fault fault_ = Fault::kNone;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;  // data bytes left in the current chunk or body
  std::size_t lineBytes_ = 0;    // bytes of the current chunk line
  std::size_t maxTrailer_ = 0;
  std::size_t trailerBytes_ = 0;
  std::string line_;       // the trailer line being read
  HeadCharge lineCharge_;  // line_'s room, once past kMaxChunkLine
  Header trailer_;
};

}  // namespace platform::http
