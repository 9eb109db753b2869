// The writes of a served connection's socket: a response's pieces, the
// "100 Continue" and a closing connection's reply.
#include "internal/platform/http/server/server_writer.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/http/io/send_now.hpp"
#include "internal/platform/http/io/socket_conn.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

namespace {

// Drops from pieces[first..count) the n bytes a send took: first moves past
// the pieces that went whole, and the one it took part of is cut.
void dropSent(ClientWriter::Pieces& pieces, std::size_t count, std::size_t& first, std::size_t n) {
  while (first < count && n >= pieces[first].size()) {
    n -= pieces[first].size();
    ++first;
  }
  if (first < count) {
    pieces[first] += n;
  }
}

}  // namespace

Error ClientWriter::failed(const boost::system::error_code& ec) {
  // The client is gone: whatever the handler still does is for nobody.
  conn_.WriteFailed(ServerLink::Wrote::kResponse);
  if (conn_.TimedOut()) {
    return Error::New("http: response write timed out");
  }
  return SocketError("write", ec);
}

bool ClientWriter::SendAtOnce(Pieces& pieces, std::size_t& count, Error& err) {
  if (writing_ == Writing::kContinue) {
    return false;
  }
  sentAt_ = Clock::now();
  std::size_t first = 0;
  dropSent(pieces, count, first, 0);  // empty pieces
  boost::system::error_code ec;
  if (first < count) {
    dropSent(pieces, count, first, SendNow(socket_, pieces.data() + first, count - first, ec));
  }
  if (ec) {
    err = failed(ec);
    return true;
  }
  if (first == count) {
    err = Error{};
    return true;
  }
  std::copy(pieces.begin() + static_cast<std::ptrdiff_t>(first),
            pieces.begin() + static_cast<std::ptrdiff_t>(count), pieces.begin());
  count -= first;
  return false;
}

Task<Error> ClientWriter::Send(Pieces pieces, std::size_t count) {
  if (count == 0) {
    co_return Error{};
  }
  Pieces seq = pieces;
  // A "100 Continue" being written goes first: the two never interleave
  // on the socket.
  while (writing_ == Writing::kContinue) {
    co_await conn_.WaitWake();
  }
  // The deadline runs only while the client keeps a write waiting: a quiet
  // upstream (an event stream) never trips it.
  sentAt_ = Clock::now();
  conn_.ArmWrite(sentAt_ + conn_.ProgressTimeout());
  // Write-some steps of our own, again for what a short write left: a
  // composed write copies the sequence into an array of 64 buffers for each
  // step, an operation of over a kilobyte for a head and a body piece.
  boost::system::error_code ec;
  std::size_t first = 0;
  dropSent(seq, count, first, 0);  // empty pieces
  // Tried here first: a client that keeps up takes it all in this turn.
  if (first < count) {
    dropSent(seq, count, first, SendNow(socket_, seq.data() + first, count - first, ec));
  }
  while (first < count && !ec) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await socket_.async_write_some(
        std::span<const asio::const_buffer>(seq.data() + first, count - first), kAwait);
    dropSent(seq, count, first, n);
  }
  conn_.DisarmWrite();
  if (ec) {
    co_return failed(ec);
  }
  co_return Error{};
}

Task<Error> ClientWriter::WriteContinue(asio::cancellation_slot slot) {
  writing_ = Writing::kContinue;
  conn_.ArmWrite(Clock::now() + conn_.ProgressTimeout());
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(wire::ContinueHead()),
                                            asio::bind_cancellation_slot(slot, kAwait));
  conn_.DisarmWrite();
  writing_ = Writing::kAsItComes;
  (void)n;
  if (ec) {
    conn_.WriteFailed(ServerLink::Wrote::kContinue);
    co_return SocketError("write", ec);
  }
  co_return Error{};
}

Task<bool> ClientWriter::WriteReply(std::string_view reply) {
  conn_.ArmWrite(Clock::now() + conn_.ProgressTimeout());
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(reply), kAwait);
  conn_.DisarmWrite();
  (void)n;
  co_return !ec;
}

}  // namespace platform::http::detail
