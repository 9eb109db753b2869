#pragma once
// Private to the server: one served client connection (what it shares with
// the server is in server_core.hpp).
//
// A ServerConn lives on one io_context thread; all its members are touched
// there only. Other threads reach it through ServerCore (under its mutex)
// and by posting to its executor. The same holds for a ParkedConn and the
// ParkedConns list it is on, which the server reaches by posting to the
// list's executor.
//
// The connection's work is split by role. The connection keeps the loop and
// its phases, what it does when a deadline comes, parking and its
// take-over (server_conn.cpp); ServerCore's registry is in server_core.cpp.
// The head reader (server_head_reader.hpp) reads the next request head: the
// idle wait and parking's part in it, the reads between the steps of the
// head parse (server_head.hpp), the request filled from the head. The
// client reader (server_reader.hpp) owns the read buffer and who may read
// the socket now; the client writer (server_writer.hpp) the socket's
// writes, the "100 Continue" among them; the closing (server_closing.hpp)
// why the connection closes, its canned reply and its linger; the
// deadlines (server_deadlines.hpp) their times and the one timer; the
// client-gone watch (server_watch.hpp) its state; the wake-up
// (server_wake.hpp) the one wait its roles share. The request body
// (server_body.hpp), the response writer (server_response.hpp), the head
// reader, the client writer, the closing and the watch hold their own
// state and reach the connection through ServerLink (server_link.hpp).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/platform/http/io/lazy_deadline.hpp"
#include "internal/platform/http/memory/block_cache.hpp"
#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/server/server_body.hpp"
#include "internal/platform/http/server/server_closing.hpp"
#include "internal/platform/http/server/server_core.hpp"
#include "internal/platform/http/server/server_deadlines.hpp"
#include "internal/platform/http/server/server_exchange.hpp"
#include "internal/platform/http/server/server_head_reader.hpp"
#include "internal/platform/http/server/server_link.hpp"
#include "internal/platform/http/server/server_reader.hpp"
#include "internal/platform/http/server/server_response.hpp"
#include "internal/platform/http/server/server_settings.hpp"
#include "internal/platform/http/server/server_wake.hpp"
#include "internal/platform/http/server/server_watch.hpp"
#include "internal/platform/http/server/server_writer.hpp"
#include "internal/platform/http/wire/body_decoder.hpp"

namespace platform::http::detail {

// The parked connections of one io_context (parked_conn.hpp).
class ParkedConns;

class ServerConn final : public std::enable_shared_from_this<ServerConn>, public ServerLink {
 public:
  // ex: the executor of the socket's io_context; parked: its parked list.
  ServerConn(ServerCore& core, ParkedConns& parked, Tcp::socket socket, const Tcp::endpoint& peer,
             const asio::io_context::executor_type& ex);
  // A parked connection served again.
  ServerConn(ServerCore& core, ParkedConns& parked, Tcp::socket socket, ConnSlot slot, std::string remoteAddr,
             const asio::io_context::executor_type& ex);
  ~ServerConn();

  // Enters the registry; before Run is spawned, so that shutdown waits for it.
  void Register();
  // The same for a parked connection served again.
  void Unparked();
  // Serves requests until the connection ends or parks (see park).
  static Task<void> Run(std::shared_ptr<ServerConn> self, bool first = true);
  // Both posted from other threads by the server.
  void CloseIfIdle();
  void ForceClose();
  Tcp::socket::executor_type Executor() { return socket_.get_executor(); }

  using Clock = ServerLink::Clock;

  // What its roles (the response writer, the request body, the head
  // reader, ...) ask of the connection (server_link.hpp).
  bool TakenOver() const override { return phase_ == Phase::kTakenOver; }
  bool Closing() const override { return phase_ == Phase::kClosing; }
  bool TimedOut() const override {
    return phase_ == Phase::kClosing && closing_.Why() == ConnClosing::Reason::kTimedOut;
  }
  ClientWriter& Writer() override { return writer_; }
  Task<Result<std::unique_ptr<Conn>>> TakeOver() override;
  Task<void> RunTunnel(std::unique_ptr<Conn> client, std::unique_ptr<Conn> other,
                       Cancellation* cancel) override;
  void Close() override;
  ClientReader& Reader() override { return reader_; }
  bool ResponseAborted() const override { return resp_.State() == ServerResponse::Out::kAborted; }
  bool ResponseStarted() const override { return resp_.State() != ServerResponse::Out::kBuffering; }
  void ArmRead(Clock::time_point at) override;
  void DisarmRead() override { deadlines_.ReadBy(ConnDeadlines::kNone); }
  std::chrono::milliseconds ProgressTimeout() const override { return core_.settings.progressTimeout; }
  std::chrono::milliseconds ReadHeaderTimeout() const override { return core_.settings.readHeaderTimeout; }
  void ArmWrite(Clock::time_point at) override;
  void DisarmWrite() override { deadlines_.WriteBy(ConnDeadlines::kNone); }
  void WriteFailed(Wrote what) override;
  void ScheduleWatch() override;
  void NoteBytes() override;
  void Wake() override { wake_.Wake(); }
  Task<void> WaitWake() override { return wake_.Wait(); }

 private:
  enum class Phase : std::uint8_t {
    kStarting,     // accepted, its loop not begun: the loop itself sees a closing server
    kReadingHead,  // the head reader's: idle (it may then be closed at once) or a head arriving
    kHandling,     // the handler runs
    kDraining,     // the response is done; the rest of the request body is skipped
    kClosing,      // the connection ends: nothing more is read or served
    kParked,       // its loop ended idle: the socket goes to the parked list
    kTakenOver,    // the handler took the socket
  };

  Task<void> loop(bool firstRequest);
  // A kept-alive connection idle for HeadReader::kReleaseIdleAfter parks:
  // its loop ends, and its socket goes to its thread's ParkedConns; this
  // object ends.
  void park();
  // What a connection does last: no more deadlines, the socket closed
  // (unless taken over), out of the registry.
  void end();
  // The connection closes (server_closing.hpp): the reply refusing a
  // request, or the linger alone.
  Task<void> replyAndClose(int status) {
    phase_ = Phase::kClosing;
    return closing_.Reply(status);
  }
  Task<void> lingerClose() {
    phase_ = Phase::kClosing;
    return closing_.Linger();
  }

  // The deadlines (server_deadlines.hpp), followed with the watch's start.
  void followDeadline() { deadlines_.Follow<ServerConn, &ServerConn::deadlineDue>(*this, watch_.Due()); }
  void deadlineDue();  // the wait for the earliest ended at its time

  ServerCore& core_;
  ParkedConns& parked_;
  ConnSlot slot_;
  std::uint64_t id_ = 0;
  Tcp::socket socket_;
  Phase phase_ = Phase::kStarting;
  std::string remoteAddr_;
  ClientReader reader_;
  ClientWriter writer_{socket_, *this};

  ConnDeadlines deadlines_;
  ConnWake wake_;
  // Why the connection is closing (kClosing only): a read or a write that a
  // time-out cut short reports it as such.
  ConnClosing closing_{socket_, *this, writer_};

  ClientWatch watch_{*this};

  std::unique_ptr<ServerExchange> x_;
  ServerBody body_{*this};
  HeadReader heads_;
  ServerResponse resp_;
};

}  // namespace platform::http::detail
