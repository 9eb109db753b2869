/*
 * Parks upstream connections between requests, in one Pool for each pairing of io_context and
 * Transport, which LocalPool finds through an Asio service. Put reserves a place in the counters
 * shared with the other pools, then arms an idle timer and a one-byte peek; Take disarms both and
 * hands out the newest connection that is still open. Whichever wait completes first, other than
 * by cancellation, evicts the connection. Every path out of idle_ lowers the counters once and
 * raises idleGen, so a completion already queued by then finds itself stale.
 */
#include "internal/platform/http/transport_pool.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace platform::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::atomic<std::uint64_t> nextTransportId{1};

// Keeps the pools of one io_context; Asio shuts it down (closing every idle
// connection) before the io_context goes away.
class PoolService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PoolService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  Pool& Get(const std::shared_ptr<TransportShared>& shared) {
    auto& slot = pools_[shared->id];
    if (!slot) slot = std::make_unique<Pool>(shared);
    return *slot;
  }

 private:
  // Closes the pools but leaves them in the map: an Exchange destroyed later in the teardown may
  // still call Put through its Pool reference, and a closed pool then just closes the connection.
  void shutdown() override {
    for (auto& [id, pool] : pools_) pool->Shutdown();
  }
  std::unordered_map<std::uint64_t, std::unique_ptr<Pool>> pools_;
};

asio::execution_context::id PoolService::id;

}  // namespace

// The 65536 slots cover every std::uint16_t, so indexing by port needs no range check.
TransportShared::TransportShared(TransportSettings s)
    : settings(std::move(s)),
      id(nextTransportId.fetch_add(1)),
      idlePerPort(new std::atomic<std::uint32_t>[65536]) {
  for (std::size_t i = 0; i < 65536; ++i) idlePerPort[i].store(0, std::memory_order_relaxed);
}

UpConn::UpConn(const asio::any_io_executor& ex, std::uint16_t p) : sock(ex), timer(ex), port(p) {}

Pool::~Pool() { CloseAll(); }

// Undoes both increments of Put, so it must run exactly once for each connection that leaves
// idle_. Relaxed order is enough because the counters only enforce limits and publish no other
// data.
void Pool::uncount(std::uint16_t port) {
  shared_->idlePerPort[port].fetch_sub(1, std::memory_order_relaxed);
  shared_->idleTotal.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<UpConn> Pool::Take(std::uint16_t port) {
  auto it = idle_.find(port);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty()) {
    auto conn = std::move(list.back());
    list.pop_back();
    uncount(port);
    conn->idle = false;
    ++conn->idleGen;
    boost::system::error_code ec;
    // The pending peek has to end before an exchange reads from the same socket.
    conn->timer.cancel();
    conn->sock.cancel(ec);
    if (conn->sock.is_open()) {
      conn->reused = true;
      return conn;
    }
  }
  return nullptr;
}

void Pool::Put(std::shared_ptr<UpConn> conn) {
  const auto& s = shared_->settings;
  boost::system::error_code ec;
  // Unparsed bytes left in buf would be read as the start of the next response.
  if (closed_ || !conn->sock.is_open() || conn->buf.size() != 0) {
    conn->sock.close(ec);
    return;
  }
  auto& perPort = shared_->idlePerPort[conn->port];
  // Reserving first and backing out keeps the limit across threads. With maxIdlePerHost at 2, the
  // callers that see 0 and 1 stay, and one that sees 2 undoes its increment.
  if (perPort.fetch_add(1, std::memory_order_relaxed) >= s.maxIdlePerHost) {
    perPort.fetch_sub(1, std::memory_order_relaxed);
    conn->sock.close(ec);
    return;
  }
  if (shared_->idleTotal.fetch_add(1, std::memory_order_relaxed) >= s.maxIdleTotal) {
    uncount(conn->port);
    conn->sock.close(ec);
    return;
  }
  // An idle connection holds no large buffer.
  if (conn->buf.capacity() > 16384) conn->buf = boost::beast::flat_buffer{};
  conn->idle = true;
  const auto gen = ++conn->idleGen;
  idle_[conn->port].push_back(conn);
  conn->timer.expires_after(s.idleTimeout);
  conn->timer.async_wait([this, conn, gen](boost::system::error_code e) {
    if (e != asio::error::operation_aborted) evict(conn, gen);
  });
  // Readable while idle means the upstream closed it (or sent something
  // unasked). A peeking receive is tried once and then waits for the next
  // readiness edge; a readiness wait would instead re-register the socket
  // with the kernel each time the connection goes idle.
  conn->sock.async_receive(asio::buffer(&conn->peek, 1), tcp::socket::message_peek,
                           [this, conn, gen](boost::system::error_code e, std::size_t) {
                             if (e != asio::error::operation_aborted) evict(conn, gen);
                           });
}

void Pool::evict(const std::shared_ptr<UpConn>& conn, std::uint64_t gen) {
  // Cancelling cannot recall a completion that is already queued. If Put set generation 5 and Take
  // made it 6, a wake-up carrying 5 does nothing, even when the connection is idle again under 7.
  if (!conn->idle || conn->idleGen != gen) return;
  auto& list = idle_[conn->port];
  auto it = std::find(list.begin(), list.end(), conn);
  if (it == list.end()) return;
  list.erase(it);
  uncount(conn->port);
  conn->idle = false;
  ++conn->idleGen;
  boost::system::error_code ec;
  conn->timer.cancel();
  conn->sock.close(ec);
}

void Pool::CloseAll() {
  for (auto& [port, list] : idle_) {
    for (auto& conn : list) {
      uncount(port);
      conn->idle = false;
      ++conn->idleGen;
      boost::system::error_code ec;
      conn->timer.cancel();
      conn->sock.close(ec);
    }
    list.clear();
  }
  idle_.clear();
}

// Counts this pool alone, while idleTotal covers all pools of the Transport.
std::size_t Pool::IdleCount() const {
  std::size_t n = 0;
  for (const auto& [port, list] : idle_) n += list.size();
  return n;
}

Pool& LocalPool(const asio::any_io_executor& ex, const std::shared_ptr<TransportShared>& shared) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<PoolService>(ctx).Get(shared);
}

Error ConfigureSocket(tcp::socket& sock, const TransportSettings& s) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  if (!ec) sock.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return Error::New("setsockopt: " + LowerFirst(ec.message()));
  const int fd = sock.native_handle();
  // The kernel takes these two times in whole seconds, and count() is passed on unconverted, so
  // the settings must be in seconds too.
  const int idle = static_cast<int>(s.keepAliveIdle.count());
  const int intvl = static_cast<int>(s.keepAliveInterval.count());
  const int cnt = s.keepAliveCount;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) != 0) {
    return Error::New("setsockopt: keep-alive probes");
  }
  return {};
}

Error NetError(std::string_view what, const boost::system::error_code& ec) {
  return Error::New(std::string(what) + ": " + LowerFirst(ec.message()));
}

std::string LowerFirst(std::string s) {
  // An upper-case second letter marks an acronym, so "SSL error" stays as it is, as does a
  // one-letter string. The casts are needed because isupper and tolower are undefined for negative
  // char values.
  if (!s.empty() && s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

}  // namespace platform::http::detail
