#pragma once
// Private to the server: the end of a served connection's exchanges. It
// holds why the connection closes (a time-out or not, which a cut read or
// write reports), writes a refused request's canned reply, and lingers:
// our end of the socket shut, it reads what the client still sends for a
// moment, so that the close does not reset the connection under the
// response.
//
// Thread safety: as its connection's: created, used and destroyed on the
// connection's io_context thread only.

#include <chrono>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/server/server_link.hpp"

namespace platform::http::detail {

class ClientWriter;

class ConnClosing {
 public:
  // Why the connection closes.
  enum class Reason : std::uint8_t { kClosed, kTimedOut };

  // socket, conn, writer: the connection's, which outlive the closing's
  // reads and writes.
  ConnClosing(boost::asio::ip::tcp::socket& socket, ServerLink& conn, ClientWriter& writer)
      : socket_(socket), conn_(conn), writer_(writer) {}

  Reason Why() const noexcept { return reason_; }
  // A deadline passed: the connection closes for it.
  void TimedOut() noexcept { reason_ = Reason::kTimedOut; }

  // The reply refusing a request with status, then the linger.
  Task<void> Reply(int status);
  // The linger, up to kLinger and ServerBody::kMaxDrain bytes.
  Task<void> Linger();
  // Whether the client may have sent what was not read (a close would then
  // reset the connection): requestWhole tells that its request was read to
  // its end.
  bool UnreadInput(bool requestWhole);

  // How long a closing connection still reads what the client sends.
  static constexpr std::chrono::milliseconds kLinger{500};

 private:
  boost::asio::ip::tcp::socket& socket_;
  ServerLink& conn_;
  ClientWriter& writer_;
  Reason reason_ = Reason::kClosed;
};

}  // namespace platform::http::detail
