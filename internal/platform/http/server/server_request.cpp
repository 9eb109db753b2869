// The request side of a served connection after the head: the "100
// Continue" a body may owe, the end of a body read the handler left
// running, and the watch that notices a client that went away while its
// request runs. The body itself is read by ServerBody (server_body.cpp).

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/http/io/reactor_ops.hpp"
#include "internal/platform/http/io/read_some.hpp"
#include "internal/platform/http/io/socket_conn.hpp"
#include "internal/platform/http/server/server_conn.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace platform::http::detail {

using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWatchReadSize = 4096;

}  // namespace

Task<Error> ServerConn::WriteContinue(asio::cancellation_slot slot) {
  armWrite(Clock::now() + core_.settings.progressTimeout);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(wire::ContinueHead()),
                                            asio::bind_cancellation_slot(slot, kAwait));
  disarmWrite();
  (void)n;
  if (ec) {
    resp_.Broke();
    co_return SocketError("write", ec);
  }
  co_return Error{};
}

void ServerConn::ScheduleWatch() {
  if (reader_.Reading() == ClientReader::Owner::kWatch || watchAt_ != Clock::time_point::max()) {
    return;
  }
  watchAt_ = Clock::now() + kWatchDelay;
  followDeadline();
}

void ServerConn::checkPeer(void* self) {
  auto& c = *static_cast<ServerConn*>(self);
  if (c.reader_.Reading() != ClientReader::Owner::kNobody || c.reader_.Size() > 0 || !c.x_ ||
      !c.body_.Done() || c.phase_ != Phase::kHandling) {
    return;  // the watch runs or ran, or the socket is not ours to read now
  }
  // Nothing has come since the request's last read emptied the socket, so
  // the client has neither closed nor reset since: no need to look. (A
  // reset that came with the request's last bytes goes unseen here, as
  // with a look taken a moment earlier; the response's write finds it.)
  if (c.reader_.Drained() && !reactor::ReadinessSince(c.socket_)) {
    return;
  }
  if (PeekSocket(c.socket_) != Peeked::kEnd) {
    return;  // still there (perhaps with its next request)
  }
  // The end of the stream or a reset: what the watch would have seen.
  c.x_->close = true;
  c.x_->cancel.Cancel();
}

void ServerConn::startWatch() {
  // Not once the request is given up (the client may be known gone), and
  // not while the socket is another's to read.
  if (reader_.Reading() != ClientReader::Owner::kNobody || phase_ != Phase::kHandling || !x_ ||
      x_->cancel.Cancelled()) {
    return;
  }
  // At most one read ahead: a pipelined request waits in the socket, not in
  // our memory, until this exchange is over. Bytes already read ahead (the
  // next request) stop the watch, which could only read more.
  if (reader_.Size() > 0) {
    return;
  }
  reader_.Hand(ClientReader::Owner::kWatch);
  reader_.ReadAhead(kWatchReadSize, watchSig_.slot(),
                    [self = shared_from_this()](error_code ec, std::size_t n) {
                      self->reader_.Hand(ClientReader::Owner::kNobody);
                      self->Wake();
                      if (n > 0) {
                        // The start of a pipelined request: kept for later.
                        self->NoteBytes();
                        return;
                      }
                      if (ec == asio::error::operation_aborted || self->phase_ == Phase::kClosing ||
                          self->phase_ == Phase::kTakenOver) {
                        return;
                      }
                      // The end of the stream or a reset: the client left.
                      if (self->x_) {
                        self->x_->close = true;
                        self->x_->cancel.Cancel();
                      }
                    });
}

Task<void> ServerConn::endBodyRead() {
  if (reader_.Reading() != ClientReader::Owner::kBody) {
    co_return;
  }
  // A body read that the handler left running (an upstream that answered
  // before taking the whole body) ends before the connection reads again:
  // its own operation is cancelled, not the socket's others.
  body_.Stop();
  while (reader_.Reading() == ClientReader::Owner::kBody) {
    co_await waitWake();
  }
}

Task<void> ServerConn::stopWatch() {
  if (reader_.Reading() != ClientReader::Owner::kWatch) {
    co_return;
  }
  watchSig_.emit(asio::cancellation_type::terminal);
  while (reader_.Reading() == ClientReader::Owner::kWatch) {
    co_await waitWake();
  }
}

}  // namespace platform::http::detail
