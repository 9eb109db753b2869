// The reader of a client connection's socket.
#include "internal/platform/http/server/server_reader.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/http/io/reactor_ops.hpp"
#include "internal/platform/http/io/read_some.hpp"

namespace platform::http::detail {

namespace {

// Errors arrive in the awaited tuple instead of being thrown.
constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace

bool ClientReader::QuietSinceDrained() const { return drained_ && !reactor::ReadinessSince(socket_); }

bool ClientReader::LooksGone() { return PeekSocket(socket_) == Peeked::kEnd; }

Task<ClientReader::ReadResult> ClientReader::Read(boost::asio::mutable_buffer into) {
  return ReadSome(socket_, drained_, into, kAwait);
}

Task<ClientReader::ReadResult> ClientReader::Read(boost::asio::mutable_buffer into,
                                                  boost::asio::cancellation_slot slot) {
  return ReadSome(socket_, drained_, into, boost::asio::bind_cancellation_slot(slot, kAwait));
}

bool ClientReader::ReadNow(boost::asio::mutable_buffer into, boost::system::error_code& ec, std::size_t& n) {
  // ReceiveNow runs only when ReadWouldWait is false; otherwise ec and n keep what the caller had
  // in them.
  return !ReadWouldWait(socket_, drained_) && ReceiveNow(socket_, drained_, into, ec, n);
}

Task<ClientReader::ReadResult> ClientReader::ReadAnswer(boost::asio::mutable_buffer into) {
  return ReadNext(socket_, drained_, into, kAwait);
}

void ClientReader::ReadAhead(std::size_t n, boost::asio::cancellation_slot slot,
                             std::function<void(boost::system::error_code, std::size_t)> done) {
  // The bytes land straight in buf_, so nothing may make it reallocate or move before the handler
  // runs.
  ReadSome(socket_, drained_, buf_.prepare(n),
           boost::asio::bind_cancellation_slot(
               slot, [this, done = std::move(done)](boost::system::error_code ec, std::size_t got) {
                 // done holds the connection, and with it this reader.
                 buf_.commit(got);
                 done(ec, got);
               }));
}

bool ClientReader::HeadRoom(std::size_t limit) {
  const std::size_t size = buf_.size();
  const std::size_t cap = buf_.capacity();
  if (cap - size >= kReadSize) {
    return true;
  }
  // Twice what it holds, as the buffer grows by itself, but no more than a
  // head within the limit needs.
  const std::size_t want = std::max(std::min(2 * size, limit + kReadSize), size + kReadSize);
  // The charge is the whole excess, not the increment, and comes before the allocation, so a
  // refusal leaves the buffer as it was. With 16384 bytes held, no room left and a limit of 65536,
  // want is 32768 and 16384 is charged.
  if (want > kKeepReadBuffer && !charge_.TryResize(want - kKeepReadBuffer)) {
    return false;
  }
  // Left to itself the buffer would double past what was charged: 60000 bytes held under a limit
  // of 65536 give a want of 69632, not 120000.
  buf_.max_size(want);
  buf_.reserve(want);
  buf_.max_size(std::numeric_limits<std::size_t>::max());
  return true;
}

void ClientReader::Shrink() {
  if (buf_.capacity() > kKeepReadBuffer) {
    buf_.shrink_to_fit();
    // Counted after shrinking, from the capacity left: 20000 unread bytes leave 3616 charged,
    // 16384 or fewer leave none.
    charge_.Resize(buf_.capacity() > kKeepReadBuffer ? buf_.capacity() - kKeepReadBuffer : 0);
  }
}

std::string ClientReader::TakeAll() {
  // Held is a view into buf_, so it is copied before the bytes are consumed.
  std::string all(Held());
  buf_.consume(buf_.size());
  return all;
}

}  // namespace platform::http::detail
