#pragma once
// ReadSome and ReadNext: a TCP socket's async_read_some that tells the
// reactor when it has emptied the socket, so that a read that can only wait
// does not try first. ReadWouldWait and AwaitReadable: what the reactor then
// knows, for a reader that waits before it takes a buffer.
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
// A read that finds the socket empty also drops the readiness the reactor
// has harvested but not yet handled (reactor::SawEmpty): it announced bytes
// this read took. Handled after the read, it would set the mark again, and
// the next read, the client-gone check and the pool's watch would each try
// in vain; under load most events are handled after a read that tried at
// once.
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
// The reads are operations of our own on Asio's reactor (reactor_ops.hpp);
// built with AGENT_PLAIN_ASIO they are Asio's async_read_some, and never
// report the socket drained.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/platform/http/io/reactor_ops.hpp"

namespace platform::http {

namespace reactor {

#if defined(AGENT_PLAIN_ASIO)

template <bool Next, class Token>
auto Read(Tcp::socket& socket, bool& drained, boost::asio::mutable_buffer buf, Token&& token) {
  drained = false;
  return socket.async_read_some(buf, std::forward<Token>(token));
}

template <class Token>
auto Readable(Tcp::socket& socket, Token&& token) {
  return socket.async_wait(Tcp::socket::wait_read, std::forward<Token>(token));
}

inline bool ReceiveNow(Tcp::socket& /*socket*/, bool& /*drained*/, boost::asio::mutable_buffer /*buf*/,
                       error_code& /*ec*/, std::size_t& /*n*/) {
  return false;
}

#else

// One receive, as Asio's own, but for the hint it asks for and what it
// makes of it.
class Receive {
 public:
  Receive(Tcp::socket& socket, bool* drained, boost::asio::mutable_buffer buf)
      : socket_(socket.native_handle()),
        state_(StateOf(socket)),
        check_(socket),
        drained_(drained),
        buf_(buf) {}

  Status operator()(error_code& ec) {
    check_("a receive");
    const Status s = receive(ec);
    if (s != Status::not_done) {
      *drained_ = s == Status::done_and_exhausted;
    }
    if (s == Status::not_done || (s == Status::done_and_exhausted && n_ > 0)) {
      SawEmpty(state_, check_);
    }
    return s;
  }
  std::size_t Result() const { return n_; }

 private:
  Status receive(error_code& ec) {
    iovec iov{buf_.data(), buf_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    for (;;) {
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // MSG_DONTWAIT: ReadSome may try before Asio has made the socket
      // non-blocking.
      const ssize_t n = ::recvmsg(socket_, &msg, MSG_DONTWAIT);
      if (n > 0) {
        ec = error_code();
        n_ = static_cast<std::size_t>(n);
        return leftInSocket(msg) == 0 ? Status::done_and_exhausted : Status::done;
      }
      n_ = 0;
      if (n == 0) {
        // The end of the stream, or nothing asked for.
        ec = iov.iov_len == 0 ? error_code() : error_code(boost::asio::error::eof);
        return Status::done_and_exhausted;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Status::not_done;  // nothing there: the reactor waits for the socket
      }
      ec = error_code(errno, boost::asio::error::get_system_category());
      return Status::done_and_exhausted;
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

  int socket_;
  SocketState* state_;
  [[no_unique_address]] ThreadCheck check_;
  bool* drained_;
  boost::asio::mutable_buffer buf_;
  std::size_t n_ = 0;
};

template <bool Next, class Token>
auto Read(Tcp::socket& socket, bool& drained, boost::asio::mutable_buffer buf, Token&& token) {
  // The reactor may hold the socket as drained and so not try the read; in
  // the middle of a message it is tried here, so that a reset that came
  // with the last bytes is seen now (the hint does not show one). An empty
  // buffer completes at once with nothing read, as Asio's does.
  const Begin begin = buf.size() == 0    ? Begin::kComplete
                      : !Next && drained ? Begin::kTryHere
                                         : Begin::kReactor;
  return Async(socket, Receive(socket, &drained, buf), begin, std::forward<Token>(token));
}

// A wait for the socket to turn readable, as an action: it takes nothing,
// so any readiness event (bytes, the end, an error) ends it, and it leaves
// the reactor's mark as that event set it: the read that follows tries.
struct AwaitBytes {
  Status operator()(error_code& /*ec*/) const { return Status::done; }
};

template <class Token>
auto Readable(Tcp::socket& socket, Token&& token) {
  return Async(socket, AwaitBytes{}, Begin::kReactor, std::forward<Token>(token));
}

inline bool ReceiveNow(Tcp::socket& socket, bool& drained, boost::asio::mutable_buffer buf, error_code& ec,
                       std::size_t& n) {
  Receive r(socket, &drained, buf);
  if (r(ec) == Status::not_done) {
    return false;
  }
  n = r.Result();
  return true;
}

#endif  // AGENT_PLAIN_ASIO

}  // namespace reactor

// One receive of at most buf.size() bytes, tried here and now rather than
// as an operation of the reactor, whose completion would wait behind every
// handler queued before it: for a reader that knows the socket holds bytes
// (ReadWouldWait is false) and would rather move them in this turn of the
// event loop, while the buffer it reads into is still in cache. True with
// what ReadSome would complete with (n bytes, or 0 and ec: the end of the
// stream or an error); false when the socket held nothing, which the
// reactor then knows: wait with ReadNext, which does not try again. An
// empty buffer is not tried (false). Never tried in the build on Asio's own
// reads.
inline bool ReceiveNow(boost::asio::ip::tcp::socket& socket, bool& drained, boost::asio::mutable_buffer buf,
                       boost::system::error_code& ec, std::size_t& n) {
  return buf.size() > 0 && reactor::ReceiveNow(socket, drained, buf, ec, n);
}

// Whether a read of the socket now could only wait: the last read left it
// empty (drained, as ReadSome keeps it) and the reactor has seen no
// readiness since. False where that cannot be told (Asio's own reads).
inline bool ReadWouldWait(boost::asio::ip::tcp::socket& socket, bool drained) {
  return drained && !reactor::ReadinessSince(socket);
}

// Completes when the socket turns readable, taking nothing from it: for a
// reader that holds no buffer while it waits. On a socket that
// ReadWouldWait the wait makes no system call of its own (the reactor
// waits for the socket's next readiness event); it ends with
// operation_aborted when the socket closes.
template <class Token>
auto AwaitReadable(boost::asio::ip::tcp::socket& socket, Token&& token) {
  return reactor::Readable(socket, std::forward<Token>(token));
}

// How soon a peer on this machine can answer a message of ours. A read of
// the answer started sooner than this after the message went out would
// only find nothing: ReadNext. Started later (the event loop was busy with
// other connections meanwhile) the answer is likely there already, and a
// read that tries takes it in this pass of the event loop rather than the
// next: at 1000 connections, waiting for the readiness event instead kept
// more requests in flight, and the upstream pool's surplus was closed and
// dialled again (dials per request 0.10 -> 0.54).
inline constexpr std::chrono::microseconds kPeerAnswerTime{50};

// Has every receive on the socket (or, set on a listening socket, on every
// socket it accepts) report what it left there (see above). Returns false
// where the kernel cannot: reads then work as Asio's do.
inline bool ReceiveQueueHints(int socket) {
  const int on = 1;
  return ::setsockopt(socket, SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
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
  return reactor::Read<false>(socket, drained, buf, std::forward<Token>(token));
}

// ReadSome for the first bytes of a message that the peer sends only in
// answer to ours, written after the last read of the socket: a request
// after its response went out, a response after its request. A drained
// socket is not tried: whatever came since the last read raised a
// readiness event, and a reset that came before it made that write fail.
template <class Token>
auto ReadNext(boost::asio::ip::tcp::socket& socket, bool& drained, boost::asio::mutable_buffer buf,
              Token&& token) {
  return reactor::Read<true>(socket, drained, buf, std::forward<Token>(token));
}

}  // namespace platform::http
