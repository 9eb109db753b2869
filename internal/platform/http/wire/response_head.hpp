#pragma once
// An upstream's response head, parsed as it arrives (head_parser.hpp: the
// bytes kept as they came, with an index of the fields into them), and how
// the body that follows is framed. The caller takes what follows the head
// (body bytes, or the next head after a 1xx) back from where Feed stopped.
//
// Besides the field lines every head is read by, a response head holds:
//   - the status line "HTTP/1.0" or "HTTP/1.1", one space, three digits from
//     100 to 599, one space, a reason of tab, visible bytes and bytes from 0x80;
//   - in a final head, Transfer-Encoding fields that hold exactly "chunked"
//     (wire::TransferCoding: no other coding, no parameters, not twice).
//
// A parser is reused head after head (a 1xx is a head of its own): Reset
// keeps the room it grew.
//
// Not thread safe: a parser belongs to one upstream connection, or to one
// thread that uses it up between two waits.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/http/wire/head_parser.hpp"

namespace platform::http {

// A parsed response head.
class ResponseHead final : public ParsedHead {
 public:
  int status = 0;

  std::string_view Reason() const noexcept { return at(reasonAt_, reasonLen_); }

 private:
  friend class ResponseHeadParser;
  ResponseHead() = default;

  std::uint32_t reasonAt_ = 0;
  std::uint32_t reasonLen_ = 0;
};

class ResponseHeadParser final : public HeadParser {
 public:
  // maxHeadBytes bounds a whole head (at most 2^31 - 1).
  explicit ResponseHeadParser(std::size_t maxHeadBytes) : HeadParser(maxHeadBytes, head_) {}

  // Begins a new head. headRequest: the request was HEAD, so no body follows
  // whatever the head declares. ReadInPlace begins from its start again with
  // the headRequest last given here.
  void Reset(bool headRequest);

  // The head so far; complete once Done. After a failure what was read
  // stays readable (the status of a status line out of range, the fields
  // of a head whose codings are refused), for the caller's message.
  const ResponseHead& Head() const noexcept { return head_; }
  ResponseHead& Head() noexcept { return head_; }

 private:
  bool startLine() override;
  void endOfHead() override;
  void restart() noexcept override;

  bool headRequest_ = false;
  ResponseHead head_;
};

}  // namespace platform::http
