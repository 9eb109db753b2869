#pragma once
// Private to the server: the parse of one request head as it comes into
// the connection's read buffer. It holds the empty lines still allowed
// before the request line, whether the head is awaited whole, the scan that
// finds its end and the body's framing the head declared; the parser is
// the thread's, used up within a step. Once the head is taken it reads the
// request line's target into the Request. Its steps are plain calls: the
// head reader (server_head_reader.hpp) reads and awaits between them, so
// nothing is added to a coroutine per request.
//
// Thread safety: as its connection's: created, used and destroyed on the
// connection's io_context thread only.

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/wire/head_budget.hpp"
#include "internal/platform/http/wire/request_head.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace platform::http::detail {

class ClientReader;

class HeadParse {
 public:
  // Heads of up to maxHeaderBytes (with some slack), counted against budget;
  // remote names the client in the log line of a refusal.
  HeadParse(std::size_t maxHeaderBytes, HeadBudget& budget, const std::string& remote)
      : limit_(maxHeaderBytes + kSlack), budget_(budget), remote_(remote) {}
  HeadParse(const HeadParse&) = delete;
  HeadParse& operator=(const HeadParse&) = delete;

  enum class Step : std::uint8_t {
    kMore,     // read more into the reader's buffer (there is room), then Take again
    kTaken,    // the head is in the Request and out of the buffer
    kRefused,  // answer Refusal() and close
  };

  // A head for req begins.
  void Begin(Request& req);
  // Parses what the reader holds.
  Step Take(ClientReader& reader);
  // After kRefused: the status of the reply (400, 431, or 503 for a head the
  // budget cannot hold, logged at most once a second).
  int Refusal() const noexcept { return refusal_; }
  // After kTaken: the request line's target read into req (host, path,
  // query), or the status it is refused with (400; 405 for CONNECT).
  static int ReadTarget(Request& req);
  // After kTaken: the body's framing.
  bool Chunked() const noexcept { return chunked_; }
  std::uint64_t ContentLength() const noexcept { return contentLength_; }
  // The exchange is over.
  void End() noexcept { req_ = nullptr; }

 private:
  // Like the limit's usual reading, some slack past it before refusing.
  static constexpr std::size_t kSlack = 4096;
  // Empty lines a client may send before a request line (some end a body
  // with an extra CRLF) are skipped, up to this many; past them, and for
  // any other byte, the head is parsed as it came.
  static constexpr int kMaxEmptyLines = 8;

  // The head the parser read, taken into the Request.
  Step keep(const ParsedRequestHead& head, std::size_t used, ClientReader& reader);
  Step refuse(int status);
  Step overBudget();

  const std::size_t limit_;
  HeadBudget& budget_;
  const std::string& remote_;
  Request* req_ = nullptr;
  bool chunked_ = false;
  std::uint64_t contentLength_ = 0;
  int emptyLines_ = kMaxEmptyLines;
  // A head that came whole is parsed where it is. One that did not is
  // parsed again once it has come whole (the first try stops at its end,
  // past what is wrong in its first part), found line by line as it comes:
  // its bytes are kept in one piece.
  enum class Pass : std::uint8_t { kAsItCame, kWhole } pass_ = Pass::kAsItCame;
  wire::HeadScan scan_;
  int refusal_ = 0;
};

}  // namespace platform::http::detail
