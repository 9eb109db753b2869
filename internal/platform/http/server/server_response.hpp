#pragma once
// Private to the server: the writer of one connection's responses. It holds
// what a response is while it is written (status, header, trailer, its
// framing, body bytes held back before the head goes out, how far it got)
// and the head and tail buffers the connection reuses for every response.
// Each exchange starts it afresh (Begin) and ends it (End); the connection
// writes its socket for it and takes the socket over for it
// (server_link.hpp).
//
// Thread safety: as its connection's: created, used and destroyed on the
// connection's io_context thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/server/server_held_body.hpp"
#include "internal/platform/http/server/server_writer.hpp"
#include "internal/platform/http/wire/head_budget.hpp"

namespace platform::http::detail {

class ServerBody;
class ServerLink;
struct ServerExchange;

class ServerResponse final : public ResponseWriter {
 public:
  // body: the request body of the same connection. The trailer and long
  // heads count against budget.
  ServerResponse(ServerLink& conn, ServerBody& body, HeadBudget* budget)
      : conn_(conn), body_(body), headCharge_(budget) {
    trailer_.CountAgainst(budget);
  }
  ServerResponse(const ServerResponse&) = delete;
  ServerResponse& operator=(const ServerResponse&) = delete;
  ~ServerResponse() override = default;

  // The handler's side.
  Header& GetHeader() override { return header_; }
  Task<Error> WriteHeader(int status) override;
  bool SetStatus(int status) override;
  Task<Error> Write(std::span<const char> data) override;
  bool WriteHeld(std::span<const char> data) override;
  Task<Error> Flush() override;
  Header& Trailer() override { return trailer_; }
  Task<Result<std::unique_ptr<Conn>>> Hijack() override;
  Task<Result<std::unique_ptr<Conn>>> SwitchProtocols(const Header& more) override;
  Task<void> Tunnel(std::unique_ptr<Conn> client, std::unique_ptr<Conn> other) override;
  void Abort() override;

  // The connection's side.
  enum class Out : std::uint8_t {
    kBuffering,  // the head has not gone out; body bytes may be held back
    kStreaming,  // the head went out
    kBroken,     // a write failed: the client is gone
    kAborted,    // the handler gave up: the connection is closed
  };
  Out State() const noexcept { return out_; }
  // A write to the client failed.
  void Broke() noexcept { out_ = Out::kBroken; }
  // A new response, to the request of x (which outlives it until End).
  void Begin(ServerExchange& x);
  // What is still to go out once the handler returned: the head, held-back
  // body bytes, the last chunk, sent here and without a task when the
  // socket takes them at once: true then (err: whether the send failed);
  // false when FinishRest is to be awaited for the rest. The block that held
  // the body goes back at End.
  bool FinishAtOnce(Error& err);
  Task<Error> FinishRest();
  // The response is over: its body block goes back, its fields go.
  void End();
  // The connection waits for its next request: head buffers past the room
  // every connection keeps are freed.
  void Trim();
  // The bytes the writer's buffers hold now.
  std::size_t HeldBytes() const noexcept;

 private:
  enum class Framing : std::uint8_t { kNone, kLength, kChunked, kClose };

  // Why the response cannot be written to, or success.
  Error state() const;
  void prepareHead(bool finishing);
  void appendHead(int status, const Header& h, bool final);
  void countHeads();
  Task<Error> sendBuffered(std::span<const char> more, bool finishing);
  // The pieces sendBuffered sends, in b; how many. The head is written
  // first when it has not gone out yet.
  std::size_t piecesOut(std::span<const char> more, bool finishing, ClientWriter::Pieces& b);

  ServerLink& conn_;
  ServerBody& body_;
  ServerExchange* x_ = nullptr;

  Out out_ = Out::kBuffering;
  Framing framing_ = Framing::kNone;
  int status_ = 0;
  bool isHead_ = false;
  bool bodyAllowed_ = true;
  bool lengthUnknown_ = false;  // HEAD: the body the handler wrote outgrew the held-back block
  Header header_;
  Header trailer_;
  std::optional<std::uint64_t> declared_;
  std::uint64_t sent_ = 0;  // body bytes accepted from the handler
  HeldBody held_;           // body bytes held before the head goes out; past it both go out
  // What FinishAtOnce left for FinishRest: pieces of head_, held_, tail_.
  ClientWriter::Pieces restPieces_;
  std::size_t rest_ = 0;

  std::string head_;  // reused for every response head
  std::string tail_;  // last chunk and trailer fields
  // An idle connection keeps head and tail buffers up to this size; a larger
  // one is freed, and counts against the head budget while it lives.
  static constexpr std::size_t kKeepHeadBuffer = 4 * 1024;
  HeadCharge headCharge_;
  char sizeLine_[24];
};

}  // namespace platform::http::detail
