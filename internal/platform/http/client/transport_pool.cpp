#include "internal/platform/http/client/transport_pool.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "internal/platform/http/io/read_some.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

std::atomic<std::uint64_t> nextTransportId{1};

// The most buffer room an idle connection keeps for its next exchange.
constexpr std::size_t kKeepIdleBuffer = 16384;
constexpr std::size_t kKeepIdleHead = 4096;

// Keeps the pools of one io_context; Asio shuts it down (closing every idle
// connection) before the io_context goes away.
class PoolService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PoolService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  Pool& Get(const asio::any_io_executor& ex, const std::shared_ptr<TransportShared>& shared) {
    auto& slot = pools_[shared->id];
    if (!slot) {
      slot = std::make_unique<Pool>(shared);
      shared->Join(ex, slot.get());
    }
    return *slot;
  }

 private:
  void shutdown() override {
    for (auto& [id, pool] : pools_) {
      pool->Shutdown();
    }
  }
  std::unordered_map<std::uint64_t, std::unique_ptr<Pool>> pools_;
};

asio::execution_context::id PoolService::id;

}  // namespace

PortTable::~PortTable() {
  for (auto& b : blocks_) {
    delete b.load(std::memory_order_relaxed);
  }
}

PortState& PortTable::At(std::uint16_t port) {
  auto& slot = blocks_[port / kBlock];
  Block* b = slot.load(std::memory_order_acquire);
  if (!b) {
    auto fresh = std::make_unique<Block>();
    if (slot.compare_exchange_strong(b, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      b = fresh.release();
    }  // else another thread's block won and is in b
  }
  return b->ports[port % kBlock];
}

namespace {

std::uint32_t clampMs(std::uint64_t ms) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, PortState::kUnknown - 1));
}

std::chrono::milliseconds idleTimeOf(const UpConn& conn) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               conn.idleSince);
}

}  // namespace

std::optional<std::uint64_t> KeepAliveLimits::ParseTimeout(std::string_view value) {
  // A list of parameters, each "name=value" (the value perhaps quoted); the
  // first timeout parameter is the one that counts, whatever its value.
  bool found = false;
  std::optional<std::uint64_t> seconds;
  wire::ForEachListItem(value, [&](std::string_view param) {
    const auto eq = param.find('=');
    if (found || eq == std::string_view::npos || !EqualFold(wire::TrimOWS(param.substr(0, eq)), "timeout")) {
      return;
    }
    found = true;
    auto v = wire::TrimOWS(param.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      v = v.substr(1, v.size() - 2);
    }
    seconds = wire::ParseLength(v);
  });
  return seconds;
}

void KeepAliveLimits::Announced(std::uint16_t port, const std::string_view* value) {
  std::uint32_t ms = PortState::kUnknown;
  if (value) {
    if (auto seconds = ParseTimeout(*value)) {
      ms = clampMs(std::min<std::uint64_t>(*seconds, 1u << 30) * 1000);
    }
  }
  // Every response of an upstream says it again: store only a change, so the
  // shared line is not written on every exchange.
  auto& a = ports_.At(port).announcedMs;
  if (a.load(std::memory_order_relaxed) != ms) {
    a.store(ms, std::memory_order_relaxed);
  }
}

void KeepAliveLimits::Closed(std::uint16_t port, std::chrono::milliseconds idle) {
  // The latest close is the best guess, lower or higher than the last one:
  // an upstream restarted with another time-out is followed either way.
  ports_.At(port).closedAfterMs.store(clampMs(static_cast<std::uint64_t>(idle.count())),
                                      std::memory_order_relaxed);
}

void KeepAliveLimits::Outlived(std::uint16_t port, std::chrono::milliseconds idle) {
  auto& c = ports_.At(port).closedAfterMs;
  if (idle >= settings_.idleTimeout) {
    // Connections live as long as the pool keeps them: no limit to keep clear of.
    if (c.load(std::memory_order_relaxed) != PortState::kUnknown) {
      c.store(PortState::kUnknown, std::memory_order_relaxed);
    }
    return;
  }
  // Kept longer than the last close suggested: the upstream's time-out is at
  // least this long now.
  const auto ms = clampMs(static_cast<std::uint64_t>(idle.count()));
  auto cur = c.load(std::memory_order_relaxed);
  while (cur != PortState::kUnknown && cur < ms &&
         !c.compare_exchange_weak(cur, ms, std::memory_order_relaxed)) {
  }
}

std::optional<std::chrono::milliseconds> KeepAliveLimits::SafeIdle(std::uint16_t port) {
  const auto& st = ports_.At(port);
  const auto limit = std::min(st.announcedMs.load(std::memory_order_relaxed),
                              st.closedAfterMs.load(std::memory_order_relaxed));
  if (limit == PortState::kUnknown) {
    return std::nullopt;
  }
  const std::chrono::milliseconds l{limit};
  const auto margin = std::max(settings_.keepAliveMargin, l / settings_.keepAliveMarginDivisor);
  return l - margin;
}

TransportShared::TransportShared(TransportSettings s)
    : settings(s),
      budget(s.headBudget != nullptr ? s.headBudget : &HeadBudget::Process()),
      id(nextTransportId.fetch_add(1)) {}

UpConn::Idle TransportShared::AdmitIdle(std::uint16_t port) {
  if (idleTotal.fetch_add(1, std::memory_order_relaxed) >= settings.maxIdleTotal) {
    idleTotal.fetch_sub(1, std::memory_order_relaxed);
    return UpConn::Idle::kNo;
  }
  auto& perPort = ports.At(port).idle;
  if (perPort.fetch_add(1, std::memory_order_relaxed) < settings.maxIdlePerHost) {
    return UpConn::Idle::kKept;
  }
  perPort.fetch_sub(1, std::memory_order_relaxed);
  if (settings.burstIdleTimeout.count() > 0) {
    return UpConn::Idle::kBurst;
  }
  idleTotal.fetch_sub(1, std::memory_order_relaxed);
  return UpConn::Idle::kNo;
}

void TransportShared::UncountIdle(std::uint16_t port, UpConn::Idle how) {
  if (how == UpConn::Idle::kKept) {
    ports.At(port).idle.fetch_sub(1, std::memory_order_relaxed);
  }
  idleTotal.fetch_sub(1, std::memory_order_relaxed);
}

std::chrono::milliseconds TransportShared::IdleTimeoutOf(UpConn::Idle how) const {
  return how == UpConn::Idle::kBurst ? settings.burstIdleTimeout : settings.idleTimeout;
}

void TransportShared::Join(const asio::any_io_executor& ex, Pool* pool) {
  std::lock_guard lock(poolsMu_);
  pools_.emplace_back(ex, pool);
}

void TransportShared::Leave(const Pool* pool) {
  std::lock_guard lock(poolsMu_);
  std::erase_if(pools_, [pool](const auto& p) { return p.second == pool; });
}

void TransportShared::TellQueued(const Pool* from, std::uint16_t port) {
  std::lock_guard lock(poolsMu_);
  for (const auto& [ex, pool] : pools_) {
    if (pool != from) {
      asio::post(ex, [pool, port] { pool->QueueFound(port); });
    }
  }
}

UpConn::UpConn(const asio::any_io_executor& ex, std::uint16_t p)
    : sock(ex), timer(ex), port(p), deadline(ex) {}

void UpConn::Opened(std::atomic<std::size_t>& open) {
  open.fetch_add(1, std::memory_order_relaxed);
  openCount = &open;
}

void UpConn::Close() {
  boost::system::error_code ec;
  sock.close(ec);
  if (openCount) {
    openCount->fetch_sub(1, std::memory_order_relaxed);
    openCount = nullptr;
  }
}

Pool::~Pool() {
  shared_->Leave(this);
  CloseAll();
}

std::shared_ptr<UpConn> Pool::Take(std::uint16_t port, bool mayRetry) {
  auto it = idle_.find(port);
  if (it == idle_.end()) {
    return nullptr;
  }
  auto& lists = it->second;
  for (;;) {
    // The most recently returned connection of either list: when it is too
    // old for a request that cannot be retried, so are all others. It stays
    // for requests that can be retried, or until the upstream closes it
    // (which shows the upstream's time-out again).
    List* from = nullptr;
    if (!lists.kept.empty()) {
      from = &lists.kept;
    }
    if (!lists.burst.empty() && (!from || lists.burst.back()->idleSince >= from->back()->idleSince)) {
      from = &lists.burst;
    }
    if (!from) {
      return nullptr;
    }
    const auto idleFor = idleTimeOf(*from->back());
    if (!mayRetry) {
      if (auto safe = shared_->keepAlive.SafeIdle(port); safe && idleFor >= *safe) {
        return nullptr;
      }
    }
    auto conn = std::move(from->back());
    from->pop_back();
    shared_->UncountIdle(port, conn->idle);
    conn->idle = UpConn::Idle::kNo;
    ++conn->idleGen;
    boost::system::error_code ec;
    conn->sock.cancel(ec);
    if (!conn->sock.is_open()) {
      continue;
    }
    // A reset that came with the last response's last bytes is seen only by
    // a look (see Put). A request that can be retried goes without one: a
    // reset connection fails its write, and the request goes to a new one.
    if (!mayRetry && conn->drained && PeekSocket(conn->sock) != Peeked::kNothing) {
      conn->Close();
      continue;
    }
    conn->reused = true;
    conn->idledFor = idleFor;
    return conn;
  }
}

std::shared_ptr<UpConn> Pool::Fresh(const asio::any_io_executor& ex, std::uint16_t port) {
  auto conn = std::make_shared<UpConn>(ex, port);
  if (closed_ || shared_->settings.burstIdleTimeout.count() == 0) {
    return conn;  // no burst's connections to give up
  }
  armSweep(ex, idle_[port].watch.Watch(conn, shared_->settings.queuedAnswerTime));
  return conn;
}

bool Pool::queued(std::uint16_t port, PortIdle& lists, UpConn::Clock::time_point now) {
  auto& st = shared_->ports.At(port);
  // Another pool keeps some idle when this one keeps none: it keeps those for later first.
  const bool holdsIdle =
      !lists.kept.empty() || !lists.burst.empty() || st.idle.load(std::memory_order_relaxed) > 0;
  const auto found = lists.watch.Find(st.queue, shared_->settings.queuedAnswerTime, holdsIdle, now);
  if (found == QueueWatch::Finding::kNews) {
    // News to the other pools (or they may have forgotten it).
    shared_->TellQueued(this, port);
  }
  return found != QueueWatch::Finding::kNone;
}

void Pool::closeBursts(PortIdle& lists) {
  for (auto& conn : lists.burst) {
    drop(conn);
  }
  lists.burst.clear();
}

void Pool::Dropped(const UpConn& conn) { shared_->keepAlive.Closed(conn.port, conn.idledFor); }

bool Pool::closeOldestBurst() {
  PortIdle* oldest = nullptr;
  for (auto& [port, lists] : idle_) {
    if (!lists.burst.empty() &&
        (!oldest || lists.burst.front()->idleSince < oldest->burst.front()->idleSince)) {
      oldest = &lists;
    }
  }
  if (!oldest) {
    return false;
  }
  const auto conn = oldest->burst.front();
  oldest->burst.erase(oldest->burst.begin());
  drop(conn);
  return true;
}

void Pool::drop(const std::shared_ptr<UpConn>& conn) {
  shared_->UncountIdle(conn->port, conn->idle);
  conn->idle = UpConn::Idle::kNo;
  ++conn->idleGen;
  conn->Close();
}

void Pool::Put(std::shared_ptr<UpConn> conn) {
  if (closed_ || !conn->sock.is_open() || conn->buf.size() != 0) {
    conn->Close();
    return;
  }
  // A reused connection that completed another exchange was still open after
  // its idle time.
  if (conn->reused) {
    shared_->keepAlive.Outlived(conn->port, conn->idledFor);
  }
  auto how = shared_->AdmitIdle(conn->port);
  if (how == UpConn::Idle::kBurst) {
    const auto now = UpConn::Clock::now();
    auto& lists = idle_[conn->port];
    if (queued(conn->port, lists, now) ||
        QueueWatch::QueuedRecently(shared_->ports.At(conn->port).queue, shared_->settings.queuedAnswerTime,
                                   now)) {
      shared_->UncountIdle(conn->port, how);
      closeBursts(lists);
      how = UpConn::Idle::kNo;
    }
  }
  // A connection its upstream keeps for later goes before a burst's.
  if (how == UpConn::Idle::kNo &&
      shared_->ports.At(conn->port).idle.load(std::memory_order_relaxed) < shared_->settings.maxIdlePerHost &&
      closeOldestBurst()) {
    how = shared_->AdmitIdle(conn->port);
  }
  if (how == UpConn::Idle::kNo) {
    conn->Close();
    return;
  }
  // An idle connection holds no large buffer: not what a large response
  // head grew, nor the room of a large request head.
  if (conn->buf.capacity() > kKeepIdleBuffer) {
    conn->buf = boost::beast::flat_buffer{};
  }
  if (conn->head.capacity() > kKeepIdleHead) {
    std::string().swap(conn->head);
  }
  conn->idle = how;
  conn->idleSince = std::chrono::steady_clock::now();
  const auto gen = ++conn->idleGen;
  idle_[conn->port].Of(how).push_back(conn);
  armSweep(conn->sock.get_executor(), conn->idleSince + shared_->IdleTimeoutOf(how));
  // Readable while idle means the upstream closed it (or sent something
  // unasked). A peeking receive is tried once and then waits for the next
  // readiness edge; a readiness wait would instead re-register the socket
  // with the kernel each time the connection goes idle. When the last read
  // left the socket empty the reactor does not try it (read_some.hpp), and
  // a reset that came with the response's last bytes raised no event of
  // its own: Take looks for one before a request that cannot be retried.
  conn->sock.async_receive(asio::buffer(&conn->peek, 1), Tcp::socket::message_peek,
                           [this, conn, gen](boost::system::error_code e, std::size_t) {
                             if (e != asio::error::operation_aborted) {
                               evict(conn, gen, Why::kUpstream);
                             }
                           });
}

void Pool::evict(const std::shared_ptr<UpConn>& conn, std::uint64_t gen, Why why) {
  if (conn->idle == UpConn::Idle::kNo || conn->idleGen != gen) {
    return;
  }
  if (why == Why::kUpstream) {
    shared_->keepAlive.Closed(conn->port, idleTimeOf(*conn));
  } else if (conn->idle == UpConn::Idle::kKept) {
    // A burst's connection ends long before the upstream's own time-out
    // could show: it tells nothing about it.
    shared_->keepAlive.Outlived(conn->port, idleTimeOf(*conn));
  }
  auto& list = idle_[conn->port].Of(conn->idle);
  auto it = std::find(list.begin(), list.end(), conn);
  if (it == list.end()) {
    return;
  }
  list.erase(it);
  drop(conn);
}

void Pool::armSweep(const asio::any_io_executor& ex, UpConn::Clock::time_point at) {
  // A pending wait that ends no later serves: in each list the connections
  // come back in time order. A burst's connection is due before a pending
  // wait for a kept one ends: that wait is replaced.
  if (closed_) {
    return;
  }
  if (!sweep_) {
    sweep_.emplace(ex);
  }
  sweep_->DueBy(at, [this](auto wait, boost::system::error_code e) {
    // Otherwise replaced, or cancelled with every idle connection.
    if (sweep_ && sweep_->Ended(wait, e)) {
      sweep();
    }
  });
}

void Pool::sweep() {
  const auto now = UpConn::Clock::now();
  std::optional<UpConn::Clock::time_point> next;
  for (auto& [port, lists] : idle_) {
    if (queued(port, lists, now)) {
      closeBursts(lists);
    }
    if (auto due =
            lists.watch.NextLook(shared_->ports.At(port).queue, shared_->settings.queuedAnswerTime, now);
        due && (!next || *due < *next)) {
      next = due;
    }
    for (auto how : {UpConn::Idle::kKept, UpConn::Idle::kBurst}) {
      auto& list = lists.Of(how);
      const auto timeout = shared_->IdleTimeoutOf(how);
      while (!list.empty() && now - list.front()->idleSince >= timeout) {
        const auto conn = list.front();
        evict(conn, conn->idleGen, Why::kIdleTimeout);
        if (!list.empty() && list.front() == conn) {
          break;  // not idle after all: never loop on it
        }
      }
      if (!list.empty()) {
        const auto due = list.front()->idleSince + timeout;
        if (!next || due < *next) {
          next = due;
        }
      }
    }
  }
  if (next) {
    armSweep(sweep_->GetExecutor(), *next);  // a sweep runs on the timer's own wait
  }
}

void Pool::CloseAll() {
  for (auto& [port, lists] : idle_) {
    for (auto* list : {&lists.kept, &lists.burst}) {
      for (auto& conn : *list) {
        drop(conn);
      }
      list->clear();
    }
  }
  idle_.clear();
  if (sweep_) {
    sweep_->Cancel();
  }
}

std::size_t Pool::IdleCount() const {
  std::size_t n = 0;
  for (const auto& [port, lists] : idle_) {
    n += lists.kept.size() + lists.burst.size();
  }
  return n;
}

std::size_t Pool::BurstCount() const {
  std::size_t n = 0;
  for (const auto& [port, lists] : idle_) {
    n += lists.burst.size();
  }
  return n;
}

std::size_t Pool::WatchedCount() const {
  std::size_t n = 0;
  for (const auto& [port, lists] : idle_) {
    n += lists.watch.Watched();
  }
  return n;
}

Pool& LocalPool(const asio::any_io_executor& ex, const std::shared_ptr<TransportShared>& shared) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<PoolService>(ctx).Get(ex, shared);
}

Error ConfigureSocket(Tcp::socket& sock, const TransportSettings& s) {
  boost::system::error_code ec;
  sock.set_option(Tcp::no_delay(true), ec);
  ReceiveQueueHints(sock.native_handle());
  if (!ec) {
    sock.set_option(asio::socket_base::keep_alive(true), ec);
  }
  if (ec) {
    return Error::New("setsockopt: " + ErrorText(ec.message()));
  }
  const int fd = sock.native_handle();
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
  return Error::New(std::string(what) + ": " + ErrorText(ec.message()));
}

}  // namespace platform::http::detail
