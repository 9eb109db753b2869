#pragma once
// AcceptSocket and ConnectSocket: an acceptor's async_accept and a socket's
// async_connect that leave sockets costing fewer system calls.
//
// Asio accepts with accept(2) and opens with socket(2), then makes the
// socket non-blocking with an ioctl before its first operation; it adopts
// an accepted descriptor as it would any outside one, and so removes it
// from epoll explicitly before closing it; and it asks poll(2) whether a
// connect that the reactor reports done is done. Here accept4(2) and
// socket(2) make the socket non-blocking and close-on-exec at once, the
// socket is adopted as what it is, a new descriptor that closing removes
// from epoll (reactor::AdoptDescriptor), and a connect is done when the
// reactor says the socket is writable (a TCP socket that is still
// connecting is never reported writable), or at once when the handshake
// was over within connect(2), as it usually is on loopback. Two system
// calls fewer per accepted connection, three per dial. Options set on the
// listening socket before it accepts (ConnectionOptions) come with every
// accepted socket on Linux and need no call per connection either.
//
// Thread contract: that of Asio's async_accept and async_connect (started
// on the acceptor's or socket's executor); AcceptSocket's peer socket may
// belong to another io_context, and is not touched by anyone else until
// the accept completes.
//
// Built with AGENT_PLAIN_ASIO these are Asio's own async_accept, open and
// async_connect.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "internal/platform/http/io/reactor_ops.hpp"
#include "internal/platform/http/io/read_some.hpp"

namespace platform::http {

#if defined(AGENT_PLAIN_ASIO)

template <class Token>
auto AcceptSocket(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& peer,
                  boost::asio::ip::tcp::endpoint& endpoint, Token&& token) {
  return acceptor.async_accept(peer, endpoint, std::forward<Token>(token));
}

inline boost::system::error_code OpenSocket(boost::asio::ip::tcp::socket& socket,
                                            const boost::asio::ip::tcp& protocol) {
  boost::system::error_code ec;
  socket.open(protocol, ec);
  return ec;
}

template <class Token>
auto ConnectSocket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint,
                   Token&& token) {
  return socket.async_connect(endpoint, std::forward<Token>(token));
}

#else

namespace reactor {

class Accept {
 public:
  Accept(Tcp::acceptor& acceptor, Tcp::socket& peer, Tcp::endpoint& endpoint)
      : listener_(acceptor.native_handle()),
        state_(StateOf(acceptor)),
        check_(acceptor),
        protocol_(IoOf(acceptor).get_implementation().protocol_),
        peer_(&peer),
        endpoint_(&endpoint),
        sameThread_(&boost::asio::query(peer.get_executor(), boost::asio::execution::context) ==
                    &boost::asio::query(acceptor.get_executor(), boost::asio::execution::context)) {}

  Status operator()(error_code& ec) {
    check_("an accept");
    for (;;) {
      socklen_t len = static_cast<socklen_t>(endpoint_->capacity());
      const int fd = ::accept4(listener_, endpoint_->data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        endpoint_->resize(len);
        ec = AdoptDescriptor(*peer_, protocol_, fd);
        if (!ec && sameThread_) {
          FirstReadWaits(*peer_);
        }
        return Status::done;
      }
      // A connection reset while it waited in the queue is passed over,
      // as are interruptions: the next one may be there.
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The other accept loops wait for the next connection's event
        // rather than each try in vain.
        SawEmpty(state_, check_);
        return Status::not_done;
      }
      ec = error_code(errno, boost::asio::error::get_system_category());
      return Status::done;
    }
  }

 private:
  int listener_;
  SocketState* state_;
  [[no_unique_address]] ThreadCheck check_;
  Tcp protocol_;
  Tcp::socket* peer_;
  Tcp::endpoint* endpoint_;
  // The peer socket is served by the acceptor's own thread, which is
  // accepting now and so has not waited for events since registering it.
  bool sameThread_;
};

// A connect in progress: done when the socket turns writable, with what
// the connect came to. An error or a connection at once completes without
// a wait.
class Connect {
 public:
  explicit Connect(int socket, int errorAtOnce) : socket_(socket), errorAtOnce_(errorAtOnce) {}

  Status operator()(error_code& ec) {
    int err = errorAtOnce_;
    if (err < 0) {
      socklen_t len = sizeof err;
      if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
    ec = err == 0 ? error_code() : error_code(err, boost::asio::error::get_system_category());
    return Status::done;
  }

 private:
  int socket_;
  int errorAtOnce_;  // -1: the connect is in progress
};

}  // namespace reactor

// Accepts a connection into peer (closed, on any executor) and its
// address into endpoint; completes with error_code. Errors are those of
// accept4(2) and of registering the socket with peer's reactor.
template <class Token>
auto AcceptSocket(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& peer,
                  boost::asio::ip::tcp::endpoint& endpoint, Token&& token) {
  return reactor::Async(acceptor, reactor::Accept(acceptor, peer, endpoint), reactor::Begin::kReactor,
                        std::forward<Token>(token));
}

// Opens socket (closed) for protocol: non-blocking, close-on-exec and
// registered with its reactor. On the thread that runs the socket's
// io_context.
inline boost::system::error_code OpenSocket(boost::asio::ip::tcp::socket& socket,
                                            const boost::asio::ip::tcp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return {errno, boost::asio::error::get_system_category()};
  }
  auto ec = reactor::AdoptDescriptor(socket, protocol, fd);
  if (!ec) {
    reactor::FirstReadWaits(socket);  // nothing can come before a connect
  }
  return ec;
}

// Connects socket, opened by OpenSocket, to endpoint; completes with
// error_code (that of connect(2)), never within this call.
//
// To a peer on this machine the handshake is usually over by the time
// connect(2) reports it in progress: the kernel ran it within the call.
// A socket that has its peer already is connected, and completes without
// a wait for writability (which would cost a second epoll_ctl, to add the
// write event, and a turn of the event loop); one that has none yet
// (getpeername(2) says ENOTCONN while the connect is under way) waits, and
// then learns the outcome from SO_ERROR.
template <class Token>
auto ConnectSocket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint,
                   Token&& token) {
  using reactor::Begin;
  using reactor::Connect;
  const int fd = socket.native_handle();
  int err = ::connect(fd, endpoint.data(), endpoint.size()) == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EINTR) {
    // In progress (also after EINTR, which does not stop it), unless it is
    // done already.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      return reactor::Async(socket, Connect(fd, -1), Begin::kWrite, std::forward<Token>(token));
    }
    err = 0;
  }
  // Connected, or failed, at once.
  return reactor::Async(socket, Connect(fd, err), Begin::kTryHere, std::forward<Token>(token));
}

#endif  // AGENT_PLAIN_ASIO

// Sets what every client connection should have: no send delay, and the
// receive queue hint that ReadSome uses. Set on a listening socket, both
// come with every socket it accepts (Linux); where the listening socket
// refuses them (false), each accepted socket gets them itself.
inline bool ConnectionOptions(int socket) {
  const int on = 1;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 && ReceiveQueueHints(socket);
}

}  // namespace platform::http
