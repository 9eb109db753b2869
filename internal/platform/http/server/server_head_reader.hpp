#pragma once
// Private to the server: the reads of a served connection's next request
// head. It waits for the request's first byte (idle: the connection may be
// closed at once, and a kept-alive one that stays idle parks), reads the
// head between the steps of its parse (server_head.hpp), and then fills the
// request from the head and frames its body; a head or a body start that
// is refused leaves the status to answer it with. It holds the parse and
// where it is in the wait (idle, parked, a head arriving); the connection's
// own phase says only that its next head is being read.
//
// Thread safety: as its connection's: created, used and destroyed on the
// connection's io_context thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/server/server_deadlines.hpp"
#include "internal/platform/http/server/server_head.hpp"
#include "internal/platform/http/server/server_link.hpp"

namespace platform::http::detail {

class ClientReader;
class ClientWriter;
class ServerBody;
struct ServerCore;
struct ServerExchange;

class HeadReader {
 public:
  using Clock = ServerLink::Clock;
  // A kept-alive connection that stays idle this long parks: its pending
  // read is cancelled, and it gives up its read buffer and its coroutine.
  static constexpr std::chrono::milliseconds kReleaseIdleAfter{1000};

  // The connection's roles and settings, which outlive the reads; remote
  // names the client in the log line of a refusal.
  HeadReader(ServerLink& conn, ServerCore& core, ConnDeadlines& deadlines, ClientReader& reader,
             const ClientWriter& writer, ServerBody& body, const std::string& remote);
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  enum class Got : std::uint8_t {
    kRequest,  // the request is in the exchange and its body framed: serve it
    kRefused,  // answer Refusal() and close
    kParks,    // idle for kReleaseIdleAfter: the read buffer is given up, the connection parks
    kEnds,     // the client left or said nothing in time, or the connection or the server closes
  };
  // Reads the next request head into a new exchange x (made once its first
  // byte is there: an idle connection holds none). first: the connection's
  // first request; afterSkip: the rest of the last request was skipped
  // after its response, so its next one may be there already.
  Task<Got> Read(bool first, bool afterSkip, std::unique_ptr<ServerExchange>& x);
  // After kRefused: the status of the reply.
  int Refusal() const noexcept { return refusal_; }
  // Waiting for a request's first byte (or parked): nothing of a request
  // would be lost by closing now.
  bool Idle() const noexcept { return state_ == State::kIdle || state_ == State::kParked; }
  // The time to park came: an idle wait is cancelled (the caller cancels
  // the read) and ends in kParks. False when not idle.
  bool Park() noexcept {
    if (state_ != State::kIdle) {
      return false;
    }
    state_ = State::kParked;
    return true;
  }

 private:
  enum class State : std::uint8_t {
    kOff,       // no head is read: the connection serves, or ends
    kIdle,      // waiting for a request's first byte
    kParked,    // that wait cancelled to park
    kArriving,  // a request head is arriving (or a first one is owed the wait)
  };
  // The request as its head gave it, its body framed; or the status it is
  // refused with.
  int fill(ServerExchange& x);
  Got refuse(int status) {
    refusal_ = status;
    return Got::kRefused;
  }

  ServerLink& conn_;
  ServerCore& core_;
  ConnDeadlines& deadlines_;
  ClientReader& reader_;
  const ClientWriter& writer_;
  ServerBody& body_;
  const std::string& remote_;
  HeadParse head_;
  State state_ = State::kOff;
  int refusal_ = 0;
};

}  // namespace platform::http::detail
