// The end of a served connection's exchanges: the canned reply and the
// linger.
#include "internal/platform/http/server/server_closing.hpp"

#include <array>
#include <cstddef>

#include <boost/asio/buffer.hpp>

#include "internal/platform/http/server/server_body.hpp"
#include "internal/platform/http/server/server_reader.hpp"
#include "internal/platform/http/server/server_writer.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace platform::http::detail {

Task<void> ConnClosing::Reply(int status) {
  const bool written = co_await writer_.WriteReply(wire::ClosingReply(status));
  if (written) {
    co_await Linger();
  }
}

Task<void> ConnClosing::Linger() {
  // Closing with unread input makes the kernel reset the connection, which
  // can destroy the response in flight; read what the client still sends
  // for a moment after our end is shut.
  boost::system::error_code ec;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) {
    co_return;
  }
  conn_.ArmRead(ServerLink::Clock::now() + kLinger);
  std::array<char, 4096> scratch;
  std::size_t total = 0;
  while (total < ServerBody::kMaxDrain) {
    auto [rec, n] = co_await conn_.Reader().Read(boost::asio::buffer(scratch));
    if (n == 0 || conn_.TimedOut()) {
      break;
    }
    total += n;
  }
  conn_.DisarmRead();
}

bool ConnClosing::UnreadInput(bool requestWhole) {
  if (!requestWhole || conn_.Reader().Size() > 0) {
    return true;
  }
  boost::system::error_code ec;
  return socket_.available(ec) > 0 || ec;
}

}  // namespace platform::http::detail
