#pragma once
// Private to the server: the watch for a client that leaves while its
// request runs. Once the request is whole, the watch reads the socket ahead
// (the start of a pipelined request is kept for later; the end of the
// stream or a reset means the client left, and the request is cancelled).
// It starts kDelay after the request is whole: a request answered sooner
// (most are) never needs it, and so costs no cancelled read and no wake-up.
// Until it starts, the request's Cancellation asks it to look once (Check).
//
// Thread safety: as its connection's: created, used and destroyed on the
// connection's io_context thread only.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/cancellation_signal.hpp>

#include "internal/platform/http/server/server_link.hpp"

namespace platform::http::detail {

struct ServerExchange;

class ClientWatch {
 public:
  using Clock = ServerLink::Clock;
  // A second also spares the connection's deadline timer: under load (1000
  // clients queue for 100 ms and more) a shorter delay made it fire and
  // wait again about once per request.
  static constexpr std::chrono::milliseconds kDelay{1000};

  explicit ClientWatch(ServerLink& conn) : conn_(conn) {}
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // x's handler runs: its request may be watched once it is whole. x
  // stays with the watch until the next Begin.
  void Begin(ServerExchange& x) noexcept {
    x_ = &x;
    state_ = State::kOff;
  }
  // The request is whole: the watch is due kDelay from now. False when it
  // was due or ran already.
  bool Schedule();
  // When the watch is due to start; max when it is not.
  Clock::time_point Due() const noexcept { return state_ == State::kDue ? at_ : Clock::time_point::max(); }
  // The time came: the watch reads, unless the request is given up, the
  // socket is another's to read or holds bytes read ahead already. keep
  // holds the connection while the read is pending.
  void Start(std::shared_ptr<void> keep);
  // Before the watch starts, one look at the socket without waiting: a
  // client found gone cancels the request (a Cancellation's check).
  static void Check(void* self);
  // The handler is done (or took the socket): a watch still due never
  // starts. True when its read is pending: Stop ends it, and the reader's
  // owner tells when it did.
  bool Unschedule() noexcept;
  void Stop() { sig_.emit(boost::asio::cancellation_type::terminal); }
  // After Unschedule found the read pending: Stop, and wait until the read
  // has handed the reader back.
  Task<void> End();

 private:
  enum class State : std::uint8_t {
    kOff,       // the request is not whole yet, or no handler runs
    kDue,       // to start at at_
    kWatching,  // its read is pending
    kOver,      // it ran, or will not: not again for this exchange
  };
  // The read ended: bytes are kept, an end of the stream is a client gone.
  void ended(const boost::system::error_code& ec, std::size_t n);
  // The client left: the request is given up, the connection ends after it.
  void gone();

  ServerLink& conn_;
  ServerExchange* x_ = nullptr;
  State state_ = State::kOff;
  Clock::time_point at_;
  boost::asio::cancellation_signal sig_;
};

}  // namespace platform::http::detail
