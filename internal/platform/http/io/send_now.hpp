#pragma once
// SendNow: one send of a buffer sequence tried here and now, before the
// socket's async_write_some. Asio's write tries at once too, but completes
// through the event loop's queue: the writer resumes only after every
// handler queued before it, and whatever buffer it wrote from stays taken
// meanwhile. A writer that tries here first and finds everything taken
// goes on in the same turn, with its buffer free again for the next one.
//
// Thread contract: that of the socket's own async_write_some (one write at
// a time, on the socket's executor).
//
// Built with AGENT_PLAIN_ASIO nothing is tried here: Asio's write alone.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace platform::http {

// Sends what the socket takes at once of bufs[0..count) (at most 8
// pieces); returns the bytes taken, 0 when it took none (ec is set when the
// send failed, clear when the socket was full or nothing was tried).
inline std::size_t SendNow(boost::asio::ip::tcp::socket& socket, const boost::asio::const_buffer* bufs,
                           std::size_t count, boost::system::error_code& ec) {
  ec.clear();
#if defined(AGENT_PLAIN_ASIO)
  (void)socket;
  (void)bufs;
  (void)count;
  return 0;
#else
  constexpr std::size_t kMax = 8;
  iovec iov[kMax];
  std::size_t n = 0;
  for (; n < count && n < kMax; ++n) {
    iov[n].iov_base = const_cast<void*>(bufs[n].data());
    iov[n].iov_len = bufs[n].size();
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    const ssize_t sent = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      return static_cast<std::size_t>(sent);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    }
    return 0;
  }
#endif
}

}  // namespace platform::http
