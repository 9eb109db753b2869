#pragma once
// ReadSome and ReadNext: a TCP socket's async_read_some that tells the
// reactor when it has emptied the socket, so that a read that can only wait
// does not try first.
//
// Asio's epoll reactor tries a read at once, before it waits for the socket,
// unless it has marked the socket drained, and its own reads mark it only
// when they return the end of the stream. On a kept-alive connection the
// first read of the next message (the next request after a response went
// out, a response after its request) nearly always finds nothing: a system
// call returning EAGAIN, per request on each side.
//
// A short read is no proof that the socket is empty: when the peer's FIN
// came with the data, the next read returns the end of the stream, and no
// readiness event will announce it again. So these reads ask the kernel: on
// a socket with ReceiveQueueHints on, every receive also reports what it
// left in the socket, a FIN counting as a byte. When that is nothing, the
// read completes as drained, and the reactor, which registers every socket
// edge-triggered, clears the mark at the socket's next readiness event;
// until then it does not try reads of the socket, Asio's own and peeks
// included, and waits for that event without a system call. Without the
// hint (hints off, or a kernel without them) nothing is marked: Asio's way.
//
// A reset is not in the hint. One that came with the last bytes read is
// seen by the next read only if that read tries: ReadSome, for the rest of
// a message, tries a socket it left drained; ReadNext does not, and is for
// the first read of a message that answers one of ours written since the
// last read, a write that a reset would have failed. Whoever else waits on
// a socket that a read left drained (the upstream pool's watch) looks once
// itself.
//
// Thread contract: that of the socket's own async_read_some (one read at a
// time, started on the socket's executor). ReceiveQueueHints: any thread
// that may use the socket.
//
// The reads use the reactor's operation interface, which Asio keeps in its
// detail namespace; the project pins Asio's version.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/ip/tcp.hpp>

#if defined(BOOST_ASIO_HAS_IOCP) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "ReadSome is written for Asio's reactor (epoll) sockets"
#endif

namespace platform::http {

namespace read_some_detail {

namespace ad = boost::asio::detail;
using Tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// The receive operation: Asio's own, but for the hint it asks for and what
// it makes of it.
template <class Handler, class IoExecutor>
class RecvOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(RecvOp);

  RecvOp(ad::socket_type socket, bool* drained, boost::asio::mutable_buffer buf, Handler& handler,
         const IoExecutor& ioEx)
      : reactor_op(error_code(), &RecvOp::perform, &RecvOp::complete),
        socket_(socket),
        drained_(drained),
        buf_(buf),
        handler_(std::move(handler)),
        work_(handler_, ioEx) {}

  // One receive, without waiting; what the reactor calls to try the read.
  static status perform(reactor_op* base) {
    auto* o = static_cast<RecvOp*>(base);
    const status s = receive(o);
    if (s != not_done) {
      *o->drained_ = s == done_and_exhausted;
    }
    return s;
  }

 private:
  static status receive(RecvOp* o) {
    iovec iov{o->buf_.data(), o->buf_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    for (;;) {
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // MSG_DONTWAIT: ReadSome may try before Asio has made the socket
      // non-blocking.
      const ssize_t n = ::recvmsg(o->socket_, &msg, MSG_DONTWAIT);
      if (n > 0) {
        o->ec_ = error_code();
        o->bytes_transferred_ = static_cast<std::size_t>(n);
        return leftInSocket(msg) == 0 ? done_and_exhausted : done;
      }
      o->bytes_transferred_ = 0;
      if (n == 0) {
        // The end of the stream, or nothing asked for.
        o->ec_ = iov.iov_len == 0 ? error_code() : error_code(boost::asio::error::eof);
        return done_and_exhausted;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return not_done;  // nothing there: the reactor waits for the socket
      }
      o->ec_ = error_code(errno, boost::asio::error::get_system_category());
      return done_and_exhausted;
    }
  }

  // What the receive left in the socket, from its hint; unknown (-1) when
  // the socket gives none.
  static int leftInSocket(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int left = 0;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        return left;
      }
    }
    return -1;
  }

  static void complete(void* owner, ad::operation* base, const error_code& /*ec*/, std::size_t /*n*/) {
    // As Asio's own operations do: the handler leaves the operation's
    // memory before that memory is freed, and is called only if the
    // scheduler still runs (owner is null when it is being destroyed).
    auto* o = static_cast<RecvOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    ad::binder2<Handler, error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner != nullptr) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  ad::socket_type socket_;
  bool* drained_;
  boost::asio::mutable_buffer buf_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Reaches the parts of the socket and of its service that starting an
// operation needs; both are protected, and neither class is ever made.
struct SocketAccess : Tcp::socket {
  static auto& Impl(Tcp::socket& s) { return s.*(&SocketAccess::impl_); }
};

struct Starter : ad::reactive_socket_service<Tcp> {
  template <class Handler>
  static void Start(Handler&& handler, Tcp::socket* socket, bool* drained, boost::asio::mutable_buffer buf,
                    bool next) {
    using Op = RecvOp<std::decay_t<Handler>, Tcp::socket::executor_type>;
    auto& object = SocketAccess::Impl(*socket);
    auto& service = object.get_service();
    auto& impl = object.get_implementation();

    const bool isContinuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, drained, buf, handler, object.get_executor());
    if (slot.is_connected()) {
      // Rare (a read bound to a cancellation signal): the service registry
      // is searched, under its lock, for the reactor.
      auto& reactor = boost::asio::use_service<ad::reactor>(
          boost::asio::query(object.get_executor(), boost::asio::execution::context));
      p.p->cancellation_key_ = &slot.template emplace<Starter::reactor_op_cancellation>(
          &reactor, &impl.reactor_data_, impl.socket_, ad::reactor::read_op);
    }
    // The reactor may hold the socket as drained and so not try the read;
    // in the middle of a message it is tried here, so that a reset that
    // came with the last bytes is seen now (the hint does not show one).
    // An empty buffer completes at once with nothing read, as Asio's does.
    const bool tried = !next && *drained && buf.size() != 0 && Op::perform(p.p) != ad::reactor_op::not_done;
    (service.*(&Starter::start_op))(impl, ad::reactor::read_op, p.p, isContinuation, true,
                                    tried || buf.size() == 0);
    p.v = p.p = nullptr;
  }
};

template <bool Next, class Token>
auto Read(Tcp::socket& socket, bool& drained, boost::asio::mutable_buffer buf, Token&& token) {
  return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
      [](auto&& handler, Tcp::socket* s, bool* d, boost::asio::mutable_buffer b) {
        Starter::Start(std::forward<decltype(handler)>(handler), s, d, b, Next);
      },
      token, &socket, &drained, buf);
}

}  // namespace read_some_detail

// How soon a peer on this machine can answer a message of ours. A read of
// the answer started sooner than this after the message went out would
// only find nothing: ReadNext. Started later (the event loop was busy with
// other connections meanwhile) the answer is likely there already, and a
// read that tries takes it in this pass of the event loop rather than the
// next: at 1000 connections, waiting for the readiness event instead kept
// more requests in flight, and the upstream pool's surplus was closed and
// dialled again (dials per request 0.10 -> 0.54).
inline constexpr std::chrono::microseconds kPeerAnswerTime{50};

// Has every receive on the socket report what it left there (see above).
// Returns false where the kernel cannot: reads then work as Asio's do.
inline bool ReceiveQueueHints(boost::asio::ip::tcp::socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
}

// What one look at a socket, without waiting and without taking anything,
// finds in it.
enum class Peeked { kNothing, kBytes, kEnd };  // kEnd: the end of the stream or an error
inline Peeked PeekSocket(boost::asio::ip::tcp::socket& socket) {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      return Peeked::kBytes;
    }
    if (n == 0) {
      return Peeked::kEnd;
    }
    if (errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK ? Peeked::kNothing : Peeked::kEnd;
    }
  }
}

// Reads at most buf.size() bytes; completes with (error_code, bytes read) like
// socket.async_read_some. drained is the socket's own flag, kept by its
// owner from one read to the next: whether the last read left the socket
// empty. A socket that other code has read may start with it set (a try
// too many at worst), never with it wrongly clear.
template <class Token>
auto ReadSome(boost::asio::ip::tcp::socket& socket, bool& drained, boost::asio::mutable_buffer buf,
              Token&& token) {
  return read_some_detail::Read<false>(socket, drained, buf, std::forward<Token>(token));
}

// ReadSome for the first bytes of a message that the peer sends only in
// answer to ours, written after the last read of the socket: a request
// after its response went out, a response after its request. A drained
// socket is not tried: whatever came since the last read raised a
// readiness event, and a reset that came before it made that write fail.
template <class Token>
auto ReadNext(boost::asio::ip::tcp::socket& socket, bool& drained, boost::asio::mutable_buffer buf,
              Token&& token) {
  return read_some_detail::Read<true>(socket, drained, buf, std::forward<Token>(token));
}

}  // namespace platform::http
