#pragma once
// Upstream connections of the client transport and their idle pool.
//
// A Pool belongs to one io_context (kept as an Asio service of it) and to one
// Transport; it is touched only from that io_context's thread, so taking and
// returning connections needs no lock. The idle limits hold across all pools
// of a Transport through the atomic counters in TransportShared.
// An idle connection has a receive pending: an upstream that closes it (or
// sends anything unasked) gets it dropped from the pool at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/transport.hpp"

namespace platform::http::detail {

// What every pool of one Transport shares: the settings and the idle counts.
struct TransportShared {
  explicit TransportShared(TransportSettings s);
  TransportSettings settings;
  std::uint64_t id;  // tells the pools of different Transports apart
  std::atomic<std::size_t> idleTotal{0};
  std::unique_ptr<std::atomic<std::uint32_t>[]> idlePerPort;  // indexed by port
};

// One TCP connection to an upstream, with its read buffer.
struct UpConn {
  UpConn(const boost::asio::any_io_executor& ex, std::uint16_t port);
  boost::asio::ip::tcp::socket sock;
  boost::asio::steady_timer timer;  // connect and idle time-outs
  boost::beast::flat_buffer buf;    // bytes read and not yet parsed
  std::uint16_t port;
  bool reused = false;  // came out of the pool
  bool idle = false;
  char peek = 0;              // target of the receive that watches an idle connection
  std::uint64_t idleGen = 0;  // tells a stale idle wake-up from a current one
};

class Pool {
 public:
  explicit Pool(std::shared_ptr<TransportShared> shared) : shared_(std::move(shared)) {}
  ~Pool();
  // An idle connection to port, or nullptr.
  std::shared_ptr<UpConn> Take(std::uint16_t port);
  // Keeps conn for reuse, or closes it when a limit is reached.
  void Put(std::shared_ptr<UpConn> conn);
  void CloseAll();
  // The io_context is going away: close what is idle and keep nothing from now on.
  void Shutdown() {
    closed_ = true;
    CloseAll();
  }
  std::size_t IdleCount() const;

 private:
  void evict(const std::shared_ptr<UpConn>& conn, std::uint64_t gen);
  void uncount(std::uint16_t port);
  std::shared_ptr<TransportShared> shared_;
  bool closed_ = false;
  std::unordered_map<std::uint16_t, std::vector<std::shared_ptr<UpConn>>> idle_;
};

// The pool of shared's Transport for the io_context that runs ex.
Pool& LocalPool(const boost::asio::any_io_executor& ex, const std::shared_ptr<TransportShared>& shared);

// Sets TCP_NODELAY and keep-alive with the settings' probe times on an open socket.
Error ConfigureSocket(boost::asio::ip::tcp::socket& sock, const TransportSettings& settings);

// "what: <the library's message>", lower-case like our own messages.
Error NetError(std::string_view what, const boost::system::error_code& ec);

// "connection refused" from "Connection refused".
std::string LowerFirst(std::string s);

}  // namespace platform::http::detail
