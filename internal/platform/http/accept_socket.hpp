#pragma once
// AcceptSocket: an acceptor's async_accept into a socket that costs fewer
// system calls over its life.
//
// Asio accepts with accept(2), makes the socket non-blocking with an ioctl
// before its first operation, and, because it adopts the new descriptor as
// it would any outside one, removes it from epoll explicitly before closing
// it. Here accept4(2) makes the socket non-blocking and close-on-exec at
// once, and the socket is adopted as what it is, a new descriptor that
// closing removes from epoll (reactor::AdoptDescriptor): two system calls
// fewer per connection. Options set on the listening socket before it
// accepts (InheritedOptions) come with every accepted socket on Linux and
// need no call per connection either.
//
// Thread contract: that of the acceptor's own async_accept (started on the
// acceptor's executor); the peer socket may belong to another io_context,
// and is not touched by anyone else until the accept completes.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "internal/platform/http/reactor_ops.hpp"

namespace platform::http {

namespace accept_detail {

using Tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Status = boost::asio::detail::reactor_op::status;

class Accept {
 public:
  Accept(Tcp::acceptor& acceptor, Tcp::socket& peer, Tcp::endpoint& endpoint)
      : listener_(acceptor.native_handle()),
        protocol_(reactor::IoOf(acceptor).get_implementation().protocol_),
        peer_(&peer),
        endpoint_(&endpoint) {}

  Status operator()(error_code& ec) {
    for (;;) {
      socklen_t len = static_cast<socklen_t>(endpoint_->capacity());
      const int fd = ::accept4(listener_, endpoint_->data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        endpoint_->resize(len);
        ec = reactor::AdoptDescriptor(*peer_, protocol_, fd);
        return Status::done;
      }
      // A connection reset while it waited in the queue is passed over,
      // as are interruptions: the next one may be there.
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Status::not_done;
      }
      ec = error_code(errno, boost::asio::error::get_system_category());
      return Status::done;
    }
  }

 private:
  int listener_;
  Tcp protocol_;
  Tcp::socket* peer_;
  Tcp::endpoint* endpoint_;
};

}  // namespace accept_detail

// Accepts a connection into peer (closed, on any executor) and its
// address into endpoint; completes with error_code. Errors are those of
// accept4(2) and of registering the socket with peer's reactor.
template <class Token>
auto AcceptSocket(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& peer,
                  boost::asio::ip::tcp::endpoint& endpoint, Token&& token) {
  return reactor::Async(acceptor, accept_detail::Accept(acceptor, peer, endpoint), reactor::Begin::kReactor,
                        std::forward<Token>(token));
}

// Sets on a listening socket what every accepted socket should have: no
// send delay, and the receive queue hint that ReadSome uses. Returns false
// if either could not be set; the accepted sockets then need them each.
inline bool InheritedOptions(int listener) {
  const int on = 1;
  return ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
         ::setsockopt(listener, SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
}

}  // namespace platform::http
