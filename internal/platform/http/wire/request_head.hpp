#pragma once
// A client's request head, parsed as it arrives (head_parser.hpp: the bytes
// kept as they came, with an index of the fields into them), and how the
// body that follows is framed. The caller takes what follows the head (body
// bytes, a pipelined request) back from where Feed stopped.
//
// Besides the field lines every head is read by, a request head holds:
//   - the request line: a method that is a token, one space, a target of
//     visible bytes and bytes from 0x80, one space, "HTTP/1.0" or
//     "HTTP/1.1", CR LF;
//   - Transfer-Encoding fields that hold exactly "chunked"
//     (wire::TransferCoding: no other coding, no parameters, not twice):
//     any other list leaves the end of the body to each reader's guess.
// Which host a request names is the server's rule, not the parser's.
//
// Not thread safe: a parser belongs to one connection, or to one thread that
// uses it up between two waits.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/http/wire/head_parser.hpp"

namespace platform::http {

// A parsed request head; its framing is kNone, kLength or kChunked.
class ParsedRequestHead final : public ParsedHead {
 public:
  std::string_view Method() const noexcept { return at(0, methodLen_); }
  std::string_view Target() const noexcept { return at(targetAt_, targetLen_); }

 private:
  friend class RequestHeadParser;
  ParsedRequestHead() = default;

  std::uint32_t methodLen_ = 0;  // the method starts the head
  std::uint32_t targetAt_ = 0;
  std::uint32_t targetLen_ = 0;
};

class RequestHeadParser final : public HeadParser {
 public:
  // maxHeadBytes bounds a whole head (at most 2^31 - 1).
  explicit RequestHeadParser(std::size_t maxHeadBytes) : HeadParser(maxHeadBytes, head_) {}

  // Begins a new head.
  void Reset() noexcept {
    resetLines();
    restart();
  }

  // The head so far; complete once Done.
  const ParsedRequestHead& Head() const noexcept { return head_; }

 private:
  bool startLine() override;
  void endOfHead() override;
  void restart() noexcept override;

  ParsedRequestHead head_;
};

}  // namespace platform::http
