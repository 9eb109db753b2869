// The request side of a served connection after the head: the "100
// Continue" a body may owe, the end of a body read the handler left
// running, and the schedule and end of the watch that notices a client that
// went away while its request runs (server_watch.cpp). The body itself is
// read by ServerBody (server_body.cpp).

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/http/io/socket_conn.hpp"
#include "internal/platform/http/server/server_conn.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace platform::http::detail {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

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
  if (watch_.Schedule()) {
    followDeadline();
  }
}

Task<void> ServerConn::endBodyRead() {
  // A body read that the handler left running ends before the connection
  // reads again: its own operation is cancelled, not the socket's others.
  body_.Stop();
  while (reader_.Reading() == ClientReader::Owner::kBody) {
    co_await waitWake();
  }
}

Task<void> ServerConn::stopWatch() {
  watch_.Stop();
  while (reader_.Reading() == ClientReader::Owner::kWatch) {
    co_await waitWake();
  }
}

}  // namespace platform::http::detail
