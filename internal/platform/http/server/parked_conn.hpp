#pragma once
// Private to the server: kept-alive client connections that stayed idle,
// each holding only its socket, its place under the cap and its address
// while it waits for the client's next request.
//
// Thread safety: a ParkedConn and the ParkedConns list it is on live on one
// io_context thread, and every member is called there; the server reaches a
// list by posting to its executor. The wait each holds touches the
// reactor's state of its socket (reactor_ops.hpp): only server sources that
// park or serve parked connections include this header.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/platform/http/io/lazy_deadline.hpp"
#include "internal/platform/http/io/reactor_ops.hpp"
#include "internal/platform/http/server/server_core.hpp"

namespace platform::http::detail {

class ParkedConns;

// A kept-alive client connection that stayed idle long enough to give up
// all it held but its socket and its place under the cap. It waits for the
// client's next bytes with a wait of its own (no allocation, no coroutine,
// no timer: the list it is on keeps the idle time-out), and is then served
// by a new ServerConn. Owned by its wait: it is deleted when the wait ends,
// however it ends.
class ParkedConn : private reactor::ReadinessWait {
 public:
  using Clock = std::chrono::steady_clock;
  ParkedConn(ServerCore& core, ParkedConns& list, Tcp::socket socket, ConnSlot slot, std::string remoteAddr,
             Clock::time_point closeAt);

 private:
  friend class ParkedConns;
  static void ready(ReadinessWait& wait, const boost::system::error_code& ec, bool running);

  ServerCore& core_;
  ParkedConns* list_;  // null once the list let go of it (closed)
  ParkedConn* prev_ = nullptr;
  ParkedConn* next_ = nullptr;
  Clock::time_point closeAt_;  // the idle time-out
  Tcp::socket socket_;
  ConnSlot slot_;
  std::string remoteAddr_;
};

// The parked connections of one io_context, in the order of their idle
// time-outs, which one timer follows. Lives on that io_context's thread:
// every member is called there, and it is destroyed only while that
// io_context does not run (its parked connections are then closed, and
// each is deleted with its wait when the io_context goes).
class ParkedConns {
 public:
  using Clock = std::chrono::steady_clock;
  // Serves a parked connection's socket again once its client sent more:
  // the server's, which makes a connection of it.
  using Serve = void (*)(ServerCore& core, ParkedConns& list, Tcp::socket socket, ConnSlot slot,
                         std::string remoteAddr, asio::io_context& ioc);
  ParkedConns(ServerCore& core, asio::io_context& ioc, Serve serve);
  ParkedConns(const ParkedConns&) = delete;
  ParkedConns& operator=(const ParkedConns&) = delete;
  ~ParkedConns();

  // Parks a connection that the server already counts as parked (see
  // ServerCore::Park).
  void Park(Tcp::socket socket, ConnSlot slot, std::string remoteAddr, Clock::time_point closeAt);
  // Closes every parked connection: shutdown.
  void CloseAll();
  asio::io_context::executor_type Executor() const { return ioc_.get_executor(); }

 private:
  friend class ParkedConn;
  void unpark(std::unique_ptr<ParkedConn> p);
  void link(ParkedConn& p);  // in closeAt order, from the back: it is nearly always last
  void unlink(ParkedConn& p);
  void close(ParkedConn& p);  // let go of it; its wait ends, and it with it
  void followFront();
  void expired();

  ServerCore& core_;
  asio::io_context& ioc_;
  Serve serve_;
  ParkedConn* front_ = nullptr;
  ParkedConn* back_ = nullptr;
  BasicLazyDeadline<asio::io_context::executor_type> deadline_;  // the front's idle time-out
};

}  // namespace platform::http::detail
