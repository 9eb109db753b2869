#pragma once
// Private to the server: the request body of a connection's exchange as its
// handler reads it. It holds the body's decoder (a length or chunks), the
// error a failed body keeps for every later read, the "100 Continue" the
// client may wait for; after the handler it skips what was left unread.
// Reads go through the connection's client reader, under its read
// deadline, and only while the reader is nobody else's (the connection
// reads again once the handler has returned).
//
// Thread safety: as its connection's: created, used and destroyed on the
// connection's io_context thread only.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/wire/body_decoder.hpp"

namespace platform::http::detail {

class ServerLink;
struct ServerExchange;

class ServerBody final : public Body {
 public:
  explicit ServerBody(ServerLink& conn) : conn_(conn) {}
  ServerBody(const ServerBody&) = delete;
  ServerBody& operator=(const ServerBody&) = delete;
  ~ServerBody() override = default;

  // The handler's side.
  Task<Result<std::size_t>> Read(std::span<char> buf) override;
  std::size_t ReadBuffered(std::span<char> buf) override;
  // For a body of known length with nothing buffered, one read straight
  // into buf tried at once (ClientReader::ReadNow), at most kReadsNowInARow
  // in a row: then 0, and Read goes through the reactor, so that a body that
  // never stops coming lets the event loop's other connections have their
  // turn. A read that ends the stream or fails fails the body here.
  std::size_t ReadNow(std::span<char> buf) override;
  const Header& Trailer() const override { return dec_.Trailer(); }

  // The connection's side.
  // Unread request body beyond this is not skipped: the connection closes.
  static constexpr std::size_t kMaxDrain = 256 * 1024;
  enum class Continue : std::uint8_t {
    kNotAsked,
    kOwed,     // the client waits for it before it sends the body
    kWriting,  // being written: response writes wait for it
    kSent,
  };
  // The body of x's request, read by dec. The handler may read it from now.
  void Begin(ServerExchange& x, BodyDecoder dec);
  // The client waits for a "100 Continue" before it sends the body.
  void OweContinue() noexcept { expect_ = Continue::kOwed; }
  // The exchange is over: the decoder and its trailer go.
  void End();
  bool Done() const noexcept { return dec_.Done(); }
  bool Chunked() const noexcept { return dec_.Chunked(); }
  std::uint64_t Remaining() const noexcept { return dec_.Remaining(); }
  bool Failed() const noexcept { return static_cast<bool>(err_); }
  Continue Expect() const noexcept { return expect_; }
  // Sent, or on its way.
  bool ContinueGone() const noexcept { return expect_ == Continue::kWriting || expect_ == Continue::kSent; }
  // The response writer sent the "100 Continue" itself.
  void ContinueSent() noexcept { expect_ = Continue::kSent; }
  // The body bytes that came with the head are checked before the handler
  // runs: a broken body is refused before anything is forwarded.
  BodyDecoder::Fault CheckBuffered() const;
  // Skips what the handler left unread; false when it cannot be (too much,
  // too slow, broken, or never to come): the connection then closes.
  Task<bool> Drain();
  // The read in progress stalled past its deadline: it fails with its own
  // error, and the handler is left to answer it.
  void TimedOut();
  // Ends the read in progress (a task the handler left running reads on):
  // its socket operation is cancelled, no other. A read's caller cancels it
  // the same way, with terminal cancellation of its own.
  void Stop() { stop_.emit(boost::asio::cancellation_type::terminal); }
  // After the handler, while a read it left running is pending: Stop, and
  // wait until the read has handed the reader back.
  Task<void> EndRead();

 private:
  // Decodes what the read buffer holds of the body into buf; a fault is
  // kept, and the connection ends after the exchange.
  std::size_t decodeBuffered(std::span<char> buf);
  // Whatever Read would do besides taking bytes at hand or at once (a "100
  // Continue" owed, a read in progress, an error to report, the end, a read
  // after the handler returned) is left to Read.
  bool leftToRead(std::span<char> buf) const;
  // What a read that came back with nothing ran into.
  Error readFailure(const boost::system::error_code& ec) const;
  static constexpr int kReadsNowInARow = 4;
  int readsNow_ = 0;  // reads tried at once in a row (ReadNow)
  // A body failed: the error stays for every later read, and the connection
  // ends after the exchange. Returns the kept error.
  const Error& failed(Error e);

  ServerLink& conn_;
  ServerExchange* x_ = nullptr;
  BodyDecoder dec_ = BodyDecoder::Length(0);
  Error err_;
  Continue expect_ = Continue::kNotAsked;
  // The cancellation of the read's socket operations (its "100 Continue"
  // write included).
  boost::asio::cancellation_signal stop_;
};

}  // namespace platform::http::detail
