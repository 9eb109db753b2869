#pragma once
// Private to the server: the reader of one client connection's socket. It
// owns the read buffer (what came ahead of what is being read: the rest of
// a head, body bytes, a pipelined request), what that buffer holds past the
// room every connection keeps (counted against the head budget), whether
// the last read emptied the socket, and who may read the socket now: one
// reader at a time, so that no two reads ever race on it.
//
// Thread safety: as its connection's: created, used and destroyed on the
// connection's io_context thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/wire/head_budget.hpp"

namespace platform::http::detail {

class ClientReader {
 public:
  using ReadResult = std::tuple<boost::system::error_code, std::size_t>;

  // Who may read the socket now.
  enum class Owner : std::uint8_t {
    kConn,    // the connection's loop: request heads, skipping a body, lingering
    kNobody,  // the handler runs and nothing reads: a body read or the watch may start
    kBody,    // a body read of the handler's, its "100 Continue" included
    kWatch,   // the watch for a client that leaves while its request runs
  };

  // socket: the connection's, which outlives the reader's reads.
  ClientReader(boost::asio::ip::tcp::socket& socket, HeadBudget* budget) : socket_(socket), charge_(budget) {}

  Owner Reading() const noexcept { return owner_; }
  void Hand(Owner to) noexcept { owner_ = to; }

  // What came and is not consumed yet.
  boost::beast::flat_buffer& Buffer() noexcept { return buf_; }
  std::string_view Held() const noexcept {
    return {static_cast<const char*>(buf_.data().data()), buf_.size()};
  }
  std::size_t Size() const noexcept { return buf_.size(); }
  std::size_t Capacity() const noexcept { return buf_.capacity(); }
  // The last read left the socket empty (see read_some.hpp).
  bool Drained() const noexcept { return drained_; }
  // Nothing can have come (bytes, the end of the stream, a reset) since the
  // last read emptied the socket, as the reactor tells without a look.
  bool QuietSinceDrained() const;
  // One look at the socket, without waiting and without taking its bytes:
  // the end of the stream or an error (a reset) is there.
  bool LooksGone();

  // One read into `into` (ReadSome); ReadAnswer is the first read of an
  // answer to what was written since the last read (ReadNext).
  Task<ReadResult> Read(boost::asio::mutable_buffer into);
  // The same, cancelled by slot alone.
  Task<ReadResult> Read(boost::asio::mutable_buffer into, boost::asio::cancellation_slot slot);
  Task<ReadResult> ReadAnswer(boost::asio::mutable_buffer into);
  // One read into `into` tried here and now (ReceiveNow) where the socket
  // may hold bytes (ReadWouldWait is false): true with what Read would
  // complete with (n bytes, or 0 and ec); false when not tried or the
  // socket held nothing.
  bool ReadNow(boost::asio::mutable_buffer into, boost::system::error_code& ec, std::size_t& n);
  // A read into the buffer's free room of up to n bytes that completes by
  // calling done (with what it read committed already), cancelled by slot.
  void ReadAhead(std::size_t n, boost::asio::cancellation_slot slot,
                 std::function<void(boost::system::error_code, std::size_t)> done);

  // Room for the next read of a head of up to limit bytes; its growth past
  // the room every connection keeps counts against the head budget. False
  // when the budget refuses it.
  bool HeadRoom(std::size_t limit);
  // A buffer grown past the room every connection keeps gives back what it
  // does not hold: after a head was taken it keeps only what came after it,
  // and between requests nothing. What it still holds past that room stays
  // counted against the head budget.
  void Shrink();
  // A parking connection gives the buffer up.
  void Release() { buf_ = boost::beast::flat_buffer{}; }
  // Everything held, for the one who takes the socket over.
  std::string TakeAll();

  // Reads of one head; an idle connection keeps a buffer up to
  // kKeepReadBuffer, a larger one is freed.
  static constexpr std::size_t kReadSize = 4096;
  static constexpr std::size_t kKeepReadBuffer = 16 * 1024;

 private:
  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer buf_;
  bool drained_ = false;
  Owner owner_ = Owner::kConn;
  HeadCharge charge_;  // what buf_ holds past kKeepReadBuffer
};

}  // namespace platform::http::detail
