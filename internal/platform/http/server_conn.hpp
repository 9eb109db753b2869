#pragma once
// Private to the server: the state shared by the listener and its
// connections, and one served client connection.
//
// A ServerConn lives on one io_context thread; all its members are touched
// there only. Other threads reach it through ServerCore (under its mutex)
// and by posting to its executor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/platform/http/message.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/server_parser.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ServerConn;

// Registry of live (not taken-over) connections, for graceful shutdown.
struct ServerCore {
  ServerSettings settings;
  Handler* handler = nullptr;
  std::atomic<bool> closing{false};

  std::mutex mu;
  std::unordered_map<std::uint64_t, std::weak_ptr<ServerConn>> conns;
  std::uint64_t nextId = 1;
  // The most connections open at once since the last call of onBurstEnd.
  std::size_t peak = 0;
  // Called (under mu, from any thread) when a burst of at least
  // kBurstConnections has fallen to a quarter of its peak.
  static constexpr std::size_t kBurstConnections = 256;
  std::function<void()> onBurstEnd;
  // Called (under mu, from any thread) each time conns becomes empty.
  std::function<void()> onEmpty;

  std::uint64_t Track(const std::shared_ptr<ServerConn>& c);
  void Untrack(std::uint64_t id);
  // Posts fn(conn) to every live connection's executor.
  template <class Fn>
  void ForEach(Fn fn);
};

class ServerConn;

class ServerBody final : public Body {
 public:
  explicit ServerBody(ServerConn& c) : c_(c) {}
  Task<Result<std::size_t>> Read(std::span<char> buf) override;
  const Header& Trailer() const override;

 private:
  ServerConn& c_;
};

class ServerResponse final : public ResponseWriter {
 public:
  explicit ServerResponse(ServerConn& c) : c_(c) {}
  Header& GetHeader() override;
  Task<Error> WriteHeader(int status) override;
  Task<Error> Write(std::span<const char> data) override;
  Task<Error> Flush() override;
  Header& Trailer() override;
  Task<Result<std::unique_ptr<Conn>>> Hijack() override;
  void Abort() override;

 private:
  ServerConn& c_;
};

class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(ServerCore& core, tcp::socket socket, const tcp::endpoint& peer);
  ~ServerConn();

  // Serves requests until the connection ends.
  static Task<void> Run(std::shared_ptr<ServerConn> self);
  // Both posted from other threads by the server.
  void CloseIfIdle();
  void ForceClose();
  tcp::socket::executor_type Executor() { return socket_.get_executor(); }

  // Size of the buffer that holds a response body the handler has not flushed.
  static constexpr std::size_t kBodyBuffer = 32 * 1024;
  // Unread request body beyond this is not drained: the connection closes.
  static constexpr std::size_t kMaxDrain = 256 * 1024;

 private:
  friend class ServerBody;
  friend class ServerResponse;

  Task<void> Loop();
  // Reads the next request head; false when the connection must end.
  Task<bool> ReadHead(bool first);
  bool FillRequest();
  void ResetExchange();
  Task<void> ServeOne();

  // Request body.
  Task<Result<std::size_t>> ReadBody(std::span<char> buf);
  Task<bool> DrainBody();
  void StartWatch();
  Task<void> StopWatch();
  Task<void> EndBodyRead();

  // Response.
  Task<Error> WriteInformational(int status);
  void PrepareHead(bool finishing);
  void AppendHead(int status, const Header& h, bool final);
  Task<Error> SendBuffered(std::span<const char> more, bool finishing);
  Task<Error> Send(const asio::const_buffer* bufs, std::size_t count);
  Task<Error> FinishResponse();
  Task<Error> RespWrite(std::span<const char> data);
  Task<Error> RespFlush();
  Task<Result<std::unique_ptr<Conn>>> RespHijack();
  void RespAbort();

  Task<void> ReplyAndClose(int status);
  Task<void> LingerClose();
  // Whether the client sent bytes that were not read: closing on them would
  // reset the connection, so the close must linger.
  bool UnreadInput();
  // The time-out timer. The deadline moves with every request, but the timer
  // follows it only when it must fire earlier than it is set to; one that
  // wakes before the deadline waits again. A kept-alive connection thus costs
  // no timer operation (and no system call) per request.
  void ArmTimer(std::chrono::milliseconds d);
  void ArmTimerAt(std::chrono::steady_clock::time_point deadline);
  void WaitTimer();
  void DisarmTimer();
  // Cancels the wait itself, which holds the connection: at its end.
  void StopTimer();
  void ReleaseBodyBuffer();

  ServerCore& core_;
  std::uint64_t id_ = 0;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t timerGen_ = 0;  // identifies the current wait
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timerAt_;  // what the current wait waits for
  bool timerWaiting_ = false;
  bool timedOut_ = false;
  bool idle_ = false;
  bool closed_ = false;
  std::string remoteAddr_;
  boost::beast::flat_buffer readbuf_;
  std::string head_;  // reused for every response head
  std::string tail_;  // last chunk and trailer fields

  // One exchange.
  Request req_;
  Header reqTrailer_;
  Cancellation cancel_;
  std::optional<RequestParser> parser_;
  ServerBody body_{*this};
  ServerResponse resp_{*this};
  bool bodyDone_ = false;
  bool bodyFailed_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool wantsClose_ = false;
  bool watching_ = false;
  bool peerGone_ = false;
  bool handlerDone_ = false;  // ServeHTTP returned: the handler may not read the body any more
  bool bodyReading_ = false;  // a body read waits on the socket
  asio::cancellation_signal watchSig_;

  Header respHeader_;
  Header respTrailer_;
  int status_ = 0;
  bool headWritten_ = false;
  bool bodyAllowed_ = true;
  bool isHead_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t sent_ = 0;  // body bytes accepted from the handler
  char* wbuf_ = nullptr;
  std::size_t wlen_ = 0;
  bool overflowed_ = false;  // HEAD: buffered body outgrew the buffer
  bool closeAfter_ = false;
  bool broken_ = false;
  bool aborted_ = false;
  bool hijacked_ = false;
  char sizeLine_[24];
};

template <class Fn>
void ServerCore::ForEach(Fn fn) {
  std::lock_guard lock(mu);
  for (auto& [id, weak] : conns) {
    if (auto c = weak.lock()) fn(std::move(c));
  }
}

}  // namespace platform::http::detail
