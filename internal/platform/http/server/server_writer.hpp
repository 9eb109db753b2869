#pragma once
// Private to the server: the writer of one client connection's socket. It
// writes the response's pieces, the "100 Continue" a request body owes and
// a closing connection's canned reply, each under the write deadline; it
// holds whether a "100 Continue" is being written, which response writes
// wait for (the two never interleave on the socket), and when the last
// response write started.
//
// Thread safety: as its connection's: created, used and destroyed on the
// connection's io_context thread only.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/server/server_link.hpp"

namespace platform::http::detail {

class ClientWriter {
 public:
  using Clock = ServerLink::Clock;

  // socket: the connection's, which outlives the writer's writes; conn:
  // its deadlines, and what a failed write breaks.
  ClientWriter(boost::asio::ip::tcp::socket& socket, ServerLink& conn) : socket_(socket), conn_(conn) {}

  // The pieces of one write, taken by value: a caller that only hands its
  // pieces on can return the write's task without a frame of its own.
  using Pieces = std::array<boost::asio::const_buffer, 8>;
  // Writes all of the first count pieces, after a "100 Continue" being
  // written; a failure breaks the response and cancels the request.
  Task<Error> Send(Pieces pieces, std::size_t count);
  // The same for pieces held elsewhere (at most 8): copied, so that they
  // need not outlive this call.
  Task<Error> Send(const boost::asio::const_buffer* bufs, std::size_t count) {
    Pieces pieces;
    std::copy_n(bufs, std::min(count, pieces.size()), pieces.begin());
    return Send(pieces, count);
  }
  // What Send does when the socket takes every piece at once, here and
  // without a task: true when it did, or when the send failed (err says
  // why, as Send's would); false when it cannot (a "100 Continue" is being
  // written, or the socket took only part): pieces and count then hold
  // what is left, for Send.
  bool SendAtOnce(Pieces& pieces, std::size_t& count, Error& err);
  // Writes the "100 Continue" a request body owes, cancelled by slot; a
  // failure breaks the response.
  Task<Error> WriteContinue(boost::asio::cancellation_slot slot);
  // Writes a closing connection's reply whole; false when the write failed.
  Task<bool> WriteReply(std::string_view reply);

  // When the last response write started.
  Clock::time_point SentAt() const noexcept { return sentAt_; }

 private:
  enum class Writing : std::uint8_t {
    kAsItComes,  // no "100 Continue" is being written
    kContinue,   // one is: response writes wait for its end
  };

  // A response write failed with ec: the response breaks, and why.
  Error failed(const boost::system::error_code& ec);

  boost::asio::ip::tcp::socket& socket_;
  ServerLink& conn_;
  Writing writing_ = Writing::kAsItComes;
  Clock::time_point sentAt_;
};

}  // namespace platform::http::detail
