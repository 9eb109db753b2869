#pragma once
// What the request- and the response-head parser share: the reading of a
// head's bytes as they arrive, its field lines, the index of its fields and
// the rules of the fields that frame a body. Each parser adds its start line
// and what the head's framing means for it. No I/O here: the caller reads
// and feeds the bytes, and takes what follows the head back from where Feed
// stopped.
//
// The field lines of a head, for both sides:
//   - every line ended by CR LF: a CR or LF anywhere else, a NUL, DEL or
//     other control byte (tab aside) is refused;
//   - field names are tokens followed at once by ':'; values lose the white
//     space around them;
//   - a line folded onto the field before it (it starts with space or tab)
//     is joined to that field's value with one space, the parts trimmed; a
//     joined value past kMaxFoldedValue bytes is refused;
//   - Connection and Proxy-Connection hold comma-separated tokens;
//   - Content-Length is one decimal number, or a list of equal ones; several
//     such fields must agree;
//   - no Transfer-Encoding field follows one that ends in chunked, and none
//     stands next to a Content-Length (which codings a head may hold in all
//     is its parser's rule, after the last field);
//   - the whole head, start line and the blank line included, is at most
//     the limit given.
//
// Thread safety: none; a parser belongs to one connection, or to one thread
// that uses it up between two waits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/wire/header.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace platform::http {

// How the body after a head ends.
struct BodyFraming {
  enum class Kind : std::uint8_t {
    kNone,     // no body: a request without one, a 1xx, 204 or 304, the answer to HEAD
    kLength,   // exactly length bytes
    kChunked,  // chunks up to the last one and its trailer section
    kClose,    // everything up to the end of the connection (responses only)
  };
  Kind kind = Kind::kNone;
  std::uint64_t length = 0;  // for kLength
};

// A parsed head: its bytes, the index of its fields into them, and its
// framing. Views stay valid while the head lives and is not reset (and, for
// a head read in place, while the caller's bytes stay put).
class ParsedHead {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  int version = 11;  // 10 or 11
  BodyFraming framing;
  // The declared length, also where it frames no body (HEAD, 204, 304).
  bool hasContentLength = false;
  std::uint64_t contentLength = 0;
  // The first Content-Length field gave its number as a list ("5, 5").
  bool contentLengthListed = false;
  // The connection may carry another exchange after this one, as far as
  // the head tells: HTTP/1.1 without "close", HTTP/1.0 with "keep-alive",
  // and a body that does not end with the connection.
  bool keepAlive = false;

  // The head as it came, start line to the blank line (folded fields
  // rewritten in place).
  std::string_view Bytes() const noexcept { return bytes_; }

  std::size_t size() const noexcept { return index_.size(); }
  bool empty() const noexcept { return index_.empty(); }
  Field operator[](std::size_t i) const noexcept {
    const FieldIndex& f = index_[i];
    return {{bytes_.data() + f.nameAt, f.nameLen}, {bytes_.data() + f.valueAt, f.valueLen}};
  }
  const std::vector<FieldIndex>& Index() const noexcept { return index_; }
  // The first value of that name (compared case-insensitively), if any.
  std::optional<std::string_view> Get(std::string_view name) const noexcept;

  ParsedHead(const ParsedHead&) = delete;
  ParsedHead& operator=(const ParsedHead&) = delete;

 protected:
  ParsedHead() = default;
  ~ParsedHead() = default;
  // A view of bytes at offsets into the head.
  std::string_view at(std::uint32_t from, std::uint32_t n) const noexcept {
    return {bytes_.data() + from, n};
  }

 private:
  friend class HeadParser;
  void clear() noexcept;

  std::string_view bytes_;  // own_, or the caller's bytes of a head read in place
  std::string own_;
  std::vector<FieldIndex> index_;
};

class HeadParser {
 public:
  // The longest value joined from folded lines.
  static constexpr std::size_t kMaxFoldedValue = 4096;

  enum class Fault : std::uint8_t {
    kNone,
    kStatusLine,        // not "HTTP/x.y ddd reason"
    kRequestLine,       // not "method target HTTP/x.y": a method no token, a target byte, a space
    kVersion,           // neither HTTP/1.0 nor HTTP/1.1
    kStatusRange,       // a status code below 100 or above 599
    kLineEnding,        // a CR or LF that does not end a line as CR LF
    kFieldName,         // a field line without a token and ':' at its start
    kFieldValue,        // a control byte in a value or the reason
    kFoldedTooLong,     // a value joined from folded lines past kMaxFoldedValue
    kConnection,        // Connection or Proxy-Connection not a list of tokens
    kContentLength,     // not a decimal number or a list of equal ones
    kContentLengths,    // lengths that disagree
    kTransferEncoding,  // codings other than chunked alone, or one after chunked
    kLengthAndCoding,   // Content-Length next to Transfer-Encoding
    kTooLarge,          // the head passed its limit
  };
  enum class Phase : std::uint8_t { kStartLine, kFields, kDone, kFailed };

  HeadParser(const HeadParser&) = delete;
  HeadParser& operator=(const HeadParser&) = delete;

  // Reads a head from the front of in where it lies, from its start again:
  // nothing is copied, the head views in, which must stay put while the
  // head is used, and a folded value is joined in in (so that reading the
  // same bytes again, more of them come, reads them as before). Returns
  // what Feed would, for the same bytes fed at once. For a caller that
  // keeps a head's bytes together until they have come whole, and calls
  // again with all of them.
  std::size_t ReadInPlace(std::span<char> in);

  // Takes bytes that arrived and returns how many of them belong to the
  // head: all of them while it needs more, up to its end once it is done.
  // Once it failed the count is of no use: nothing after a broken head is
  // read. Nothing is taken once done or failed.
  std::size_t Feed(std::string_view in);

  Phase State() const noexcept { return phase_; }
  bool Done() const noexcept { return phase_ == Phase::kDone; }
  Fault Failure() const noexcept { return fault_; }
  // A fixed lower-case text for a fault.
  static std::string_view Describe(Fault f);

  std::size_t Limit() const noexcept { return max_; }
  // Room in the index for n fields at once (after Reset), so that the index
  // of a long head whose lines were counted is made in one piece.
  void ReserveFields(std::size_t n) { head_.index_.reserve(n); }
  // The memory the parser holds for its heads, kept across Reset.
  std::size_t Room() const noexcept {
    return head_.own_.capacity() + head_.index_.capacity() * sizeof(FieldIndex);
  }

 protected:
  // maxHeadBytes bounds a whole head (at most 2^31 - 1); head is the
  // derived parser's, filled in as the lines are read.
  HeadParser(std::size_t maxHeadBytes, ParsedHead& head);
  ~HeadParser() = default;

  // Reads the start line at lineAt_ and moves past it into kFields: false
  // when it is not all there yet (it is read again from its start next
  // time) or the head failed.
  virtual bool startLine() = 0;
  // Every field is read: the head's framing, then Phase::kDone (or a fault).
  virtual void endOfHead() = 0;
  // A new head begins: the derived parser's own part of the state goes.
  virtual void restart() noexcept = 0;

  // A new head begins: the lines, the fields and what they told go.
  void resetLines() noexcept;
  void fail(Fault f) noexcept {
    fault_ = f;
    phase_ = Phase::kFailed;
  }
  // Where the content of a line ends, from the first byte a scan stopped
  // at: npos when the line is not all there yet or the head failed (a byte
  // that has no place in a line is stray).
  std::size_t lineEnd(std::size_t stop, Fault stray = Fault::kFieldValue);
  // The first byte of [from, size_) that is no text byte (tab, visible
  // bytes, space, bytes from 0x80), or size_.
  std::size_t scanText(std::size_t from) const noexcept;

  // What the fields told, for the derived parser's framing.
  bool chunked() const noexcept { return chunked_; }
  wire::Coding codings() const noexcept { return codings_.Result(); }
  bool closeOption() const noexcept { return close_; }
  bool keepAliveOption() const noexcept { return keepAlive_; }

  // The bytes being read: the caller's, while a head's first piece is read
  // where it lies, else the head's own copy.
  const char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t lineAt_ = 0;  // where the line being read begins
  Phase phase_ = Phase::kStartLine;

 private:
  // The field of the last line, kept open while a folded line may follow.
  struct Pending {
    bool open = false;
    FieldIndex at;
  };

  bool fieldLine();
  bool foldedLine();
  void parseLines();
  // The bytes read so far move into the head, so that a folded value can
  // be rewritten in them.
  void keepBytes();
  // The pending field goes into the index, after its rules.
  void closeField();
  void fieldRules(std::string_view name, std::string_view value);
  // After the blank line that ends at end.
  void headEnds(std::size_t end);

  std::size_t max_;
  Fault fault_ = Fault::kNone;
  bool inPlace_ = false;      // base_ is the caller's bytes, read only
  char* writable_ = nullptr;  // base_ where it may be written to (a folded value joined)
  std::size_t end_ = 0;       // where the head ended, once done
  Pending pending_;
  bool chunked_ = false;  // the last Transfer-Encoding ends in chunked
  wire::TransferCodings codings_;
  bool close_ = false;      // a "close" connection option
  bool keepAlive_ = false;  // a "keep-alive" connection option
  ParsedHead& head_;
};

}  // namespace platform::http
