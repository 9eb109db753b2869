#pragma once
// An upstream's response head, parsed as it arrives: the bytes are kept as
// they came, with an index of the fields into them (a few words per field),
// and the head says how the body that follows is framed. No I/O here: the
// caller reads and feeds the bytes, and takes what follows the head (body
// bytes, or the next head after a 1xx) back from where Feed stopped.
//
// What a head may hold is the rule set of a strict HTTP/1.1 client:
//   - the status line "HTTP/1.0" or "HTTP/1.1", one space, three digits from
//     100 to 599, one space, a reason of tab, visible bytes and bytes from 0x80;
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
//   - the Transfer-Encoding fields of a final head hold exactly "chunked"
//     (wire::TransferCoding: no other coding, no parameters, not twice); no
//     Transfer-Encoding field follows one that ends in chunked, and none
//     stands next to a Content-Length;
//   - the whole head, status line and the blank line included, is at most
//     the limit given.
//
// A parser is reused head after head (a 1xx is a head of its own): Reset
// keeps the room it grew.
//
// Not thread safe: a parser belongs to one upstream connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/wire/wire.hpp"

namespace platform::http {

// How the body after a head ends.
struct BodyFraming {
  enum class Kind : std::uint8_t {
    kNone,     // no body: a 1xx, 204 or 304, or the answer to HEAD
    kLength,   // exactly length bytes
    kChunked,  // chunks up to the last one and its trailer section
    kClose,    // everything up to the end of the connection
  };
  Kind kind = Kind::kNone;
  std::uint64_t length = 0;  // for kLength
};

// A parsed head. Views stay valid while the head lives and is not reset
// (and, for a head read in place, while the caller's bytes stay put).
class ResponseHead {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  int version = 11;  // 10 or 11
  int status = 0;
  BodyFraming framing;
  // The declared length, also where it frames no body (HEAD, 204, 304).
  bool hasContentLength = false;
  std::uint64_t contentLength = 0;
  // The connection may carry another exchange after this one's body, as far
  // as the head tells: HTTP/1.1 without "close", HTTP/1.0 with
  // "keep-alive", and a body that does not end with the connection.
  bool keepAlive = false;

  // The head as it came, status line to the blank line (folded fields
  // rewritten in place).
  std::string_view Bytes() const noexcept { return bytes_; }
  std::string_view Reason() const noexcept { return {bytes_.data() + reasonAt_, reasonLen_}; }

  std::size_t size() const noexcept { return index_.size(); }
  bool empty() const noexcept { return index_.empty(); }
  Field operator[](std::size_t i) const noexcept {
    const FieldIndex& f = index_[i];
    return {{bytes_.data() + f.nameAt, f.nameLen}, {bytes_.data() + f.valueAt, f.valueLen}};
  }
  const std::vector<FieldIndex>& Index() const noexcept { return index_; }
  // The first value of that name (compared case-insensitively), if any.
  std::optional<std::string_view> Get(std::string_view name) const noexcept;

 private:
  friend class ResponseHeadParser;
  ResponseHead() = default;
  ResponseHead(const ResponseHead&) = delete;
  ResponseHead& operator=(const ResponseHead&) = delete;

  std::string_view bytes_;  // own_, or the caller's bytes of a head read in place
  std::string own_;
  std::vector<FieldIndex> index_;
  std::uint32_t reasonAt_ = 0;
  std::uint32_t reasonLen_ = 0;
};

class ResponseHeadParser {
 public:
  // The longest value joined from folded lines.
  static constexpr std::size_t kMaxFoldedValue = 4096;

  enum class Fault : std::uint8_t {
    kNone,
    kStatusLine,        // not "HTTP/x.y ddd reason"
    kVersion,           // neither HTTP/1.0 nor HTTP/1.1
    kStatusRange,       // a status code below 100 or above 599
    kLineEnding,        // a CR or LF that does not end a line as CR LF
    kFieldName,         // a field line without a token and ':' at its start
    kFieldValue,        // a control byte in a value or the reason
    kFoldedTooLong,     // a value joined from folded lines past kMaxFoldedValue
    kConnection,        // Connection or Proxy-Connection not a list of tokens
    kContentLength,     // not a decimal number or a list of equal ones
    kContentLengths,    // lengths that disagree
    kTransferEncoding,  // a final head's codings other than chunked alone, or one after chunked
    kLengthAndCoding,   // Content-Length next to Transfer-Encoding
    kTooLarge,          // the head passed its limit
  };
  enum class Phase : std::uint8_t { kStatusLine, kFields, kDone, kFailed };

  // maxHeadBytes bounds a whole head (at most 2^31 - 1).
  explicit ResponseHeadParser(std::size_t maxHeadBytes);

  // Begins a new head. headRequest: the request was HEAD, so no body follows
  // whatever the head declares.
  void Reset(bool headRequest);

  // Reads a head from the front of in where it lies, from its start again
  // (headRequest as Reset was last given): nothing is copied, Head() views
  // in, which must stay put while the head is used, and a folded value is
  // joined in in. Returns what Feed would, for the same bytes fed at once.
  // For a caller that keeps a head's bytes together until they have come
  // whole, and calls again with all of them.
  std::size_t ReadInPlace(std::span<char> in);

  // Takes bytes that arrived and returns how many of them belong to the
  // head: all of them while it needs more, up to its end once it is done.
  // Once it failed the count is of no use: nothing after a broken head is
  // read. Nothing is taken once done or failed.
  std::size_t Feed(std::string_view in);

  Phase State() const noexcept { return phase_; }
  bool Done() const noexcept { return phase_ == Phase::kDone; }
  Fault Failure() const noexcept { return fault_; }
  // The head so far; complete once Done. After a failure what was read
  // stays readable (the status of a status line out of range, the fields
  // of a head whose codings are refused), for the caller's message.
  const ResponseHead& Head() const noexcept { return head_; }
  ResponseHead& Head() noexcept { return head_; }

  std::size_t Limit() const noexcept { return max_; }
  // Room in the index for n fields at once (after Reset), so that the index
  // of a long head whose lines were counted is made in one piece.
  void ReserveFields(std::size_t n) { head_.index_.reserve(n); }
  // The memory the parser holds for its heads, kept across Reset.
  std::size_t Room() const noexcept {
    return head_.own_.capacity() + head_.index_.capacity() * sizeof(FieldIndex);
  }

  // A fixed lower-case text for a fault.
  static std::string_view Describe(Fault f);

 private:
  // The field of the last line, kept open while a folded line may follow.
  struct Pending {
    bool open = false;
    FieldIndex at;
  };

  // Each reads the line at lineAt_ and moves past it; false when the line
  // is not all there yet (it is read again from its start next time) or
  // the head failed.
  bool statusLine();
  bool fieldLine();
  bool foldedLine();
  // Where the content of a line ends, from the first byte a scan stopped
  // at: npos when the line is not all there yet or the head failed.
  std::size_t lineEnd(std::size_t stop);
  void parseLines();
  // The bytes read so far move into the head, so that a folded value can
  // be rewritten in them.
  void keepBytes();
  // The pending field goes into the index, after its rules.
  void closeField();
  void fieldRules(std::string_view name, std::string_view value);
  void endOfHead(std::size_t end);
  void fail(Fault f) {
    fault_ = f;
    phase_ = Phase::kFailed;
  }

  std::size_t max_;
  bool headRequest_ = false;
  Phase phase_ = Phase::kStatusLine;
  Fault fault_ = Fault::kNone;
  // The bytes being read: the caller's, while a head's first piece is read
  // where it lies, else the head's own copy.
  const char* base_ = nullptr;
  std::size_t size_ = 0;
  bool inPlace_ = false;      // base_ is the caller's bytes, read only
  char* writable_ = nullptr;  // base_ where it may be written to (a folded value joined)
  std::size_t lineAt_ = 0;    // where the line being read begins
  std::size_t end_ = 0;       // where the head ended, once done
  Pending pending_;
  bool chunked_ = false;  // the last Transfer-Encoding ends in chunked
  wire::TransferCodings codings_;
  bool close_ = false;      // a "close" connection option
  bool keepAlive_ = false;  // a "keep-alive" connection option
  ResponseHead head_;
};

}  // namespace platform::http
