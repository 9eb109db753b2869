#pragma once
// Private to the server: a two-way byte tunnel between two connections (a
// protocol switch's client and upstream), which a graceful shutdown can stop
// and hand on to a TunnelStore instead of ending it.
//
// A Tunnel lives on the io_context thread that runs it; all its members are
// touched there only. The server reaches it through ServerCore::tunnels and
// by posting HandOver or Close to its executor.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/server/server_core.hpp"

namespace platform::http::detail {

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(ServerCore& core, std::unique_ptr<Conn> a, std::unique_ptr<Conn> b)
      : core_(core), a_(std::move(a)), b_(std::move(b)) {}

  // Copies both ways on the caller's executor until both directions have
  // ended or one failed (both connections then close), or until a hand-over
  // gave the pair to the store. A cancellation, if given, closes b.
  static Task<void> Run(std::shared_ptr<Tunnel> self, Cancellation* cancel);
  // Stops reading both sides; once what was read is written out, the pair
  // goes to the server's tunnel store. Only while copying.
  void HandOver();
  // Ends the tunnel at once, also in the middle of a hand-over.
  void Close();
  const boost::asio::any_io_executor& Executor() const { return ex_; }

 private:
  enum class Phase : std::uint8_t {
    kCopying,      // both ways, until the ends
    kHandingOver,  // reading stopped; the writes under way finish
    kClosed,       // ended, or handed on
  };
  // How one direction ended.
  enum class End : std::uint8_t {
    kEnd,      // its source ended; its destination's sending side is shut down
    kStopped,  // a hand-over stopped its reads
    kFailed,   // a read or a write failed; both connections are closed
  };
  static Task<End> pipe(Conn& from, Conn& to);
  // Both directions have stopped: the two sockets go to the store.
  void handOn();

  ServerCore& core_;
  std::unique_ptr<Conn> a_;
  std::unique_ptr<Conn> b_;
  Phase phase_ = Phase::kCopying;
  std::uint64_t id_ = 0;
  boost::asio::any_io_executor ex_;
};

}  // namespace platform::http::detail
