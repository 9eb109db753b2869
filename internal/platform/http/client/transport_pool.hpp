#pragma once
// Upstream connections of the client transport and their idle pool.
//
// A Pool belongs to one io_context (kept as an Asio service of it) and to one
// Transport; it is touched only from that io_context's thread, so taking and
// returning connections needs no lock. The idle limits hold across all pools
// of a Transport through the atomic counters in TransportShared.
// An idle connection has a receive pending: an upstream that closes it (or
// sends anything unasked) gets it dropped from the pool at once. One timer
// per pool ends the connections that stay idle past their time-out.
//
// An idle connection is kept in one of two ways. Up to maxIdlePerHost per
// upstream (across all pools) are kept for later requests, for the idle
// time-out. One that comes back while its upstream has that many is a
// burst's: more exchanges were in flight than the limit, and the next
// requests of the same load will want it again, so it is kept only for the
// short burstIdleTimeout. A steady load thus finds its connections again
// however many it keeps in flight, and once the load falls the pool shrinks
// back to what it still uses within that time. All idle connections together
// stay within maxIdleTotal, so the upstream connections open never exceed
// the exchanges in progress plus maxIdleTotal. A burst's connections also
// hold what an upstream serves its connections with: when a pool's
// QueueWatch finds a new connection waiting in the upstream's listen queue
// (queue_watch.hpp), the pool tells every pool of its Transport (a handler
// posted to each io_context, once per such finding), and while the finding
// is recent no pool keeps a burst's connection to that upstream.
//
// Upstreams close connections that stay idle too long, and a request sent as
// that happens is lost with the connection. A bodiless idempotent request is
// simply sent again on a new connection; any other request must not meet such
// a connection. So each upstream's idle time limit is learnt (KeepAliveLimits,
// shared by all threads through atomics): from the "Keep-Alive: timeout=N"
// field of its responses and from the idle time after which it closed pooled
// connections. A request that cannot be retried does not take a pooled
// connection whose idle time is within a margin of that limit.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/client/queue_watch.hpp"
#include "internal/platform/http/client/transport_settings.hpp"
#include "internal/platform/http/io/lazy_deadline.hpp"

namespace platform::http::detail {

class Pool;

// What the pools of one Transport know about one upstream port.
struct PortState {
  static constexpr std::uint32_t kUnknown = UINT32_MAX;
  std::atomic<std::uint32_t> idle{0};  // connections kept idle (not a burst's) in all pools
  // Idle time limit, in ms, from the last keep-alive response's
  // "Keep-Alive: timeout=N"; kUnknown when it had none.
  std::atomic<std::uint32_t> announcedMs{kUnknown};
  // Idle time, in ms, after which the upstream last closed a pooled
  // connection, raised when one outlived it; kUnknown when none was seen or
  // connections outlived the pool's own idle time-out.
  std::atomic<std::uint32_t> closedAfterMs{kUnknown};
  QueueWatch::Shared queue;  // what the pools' watches found of its listen queue
};

// PortState per port, allocated in blocks of 256 ports on first use and kept
// until the Transport goes away: memory grows with the upstream ports in use
// (bounded by the routes), at most 65536 entries. Lookups take no lock.
class PortTable {
 public:
  PortTable() = default;
  PortTable(const PortTable&) = delete;
  PortTable& operator=(const PortTable&) = delete;
  ~PortTable();
  PortState& At(std::uint16_t port);

 private:
  static constexpr std::size_t kBlock = 256;
  struct Block {
    std::array<PortState, kBlock> ports;
  };
  std::array<std::atomic<Block*>, 65536 / kBlock> blocks_{};
};

// The learnt idle time limit of each upstream and the margin kept from it.
// Called from any thread.
class KeepAliveLimits {
 public:
  KeepAliveLimits(PortTable& ports, const TransportSettings& s) : ports_(ports), settings_(s) {}
  // A keep-alive response's head: value is its Keep-Alive field, nullptr when it had none.
  void Announced(std::uint16_t port, const std::string_view* value);
  // The upstream closed (or wrote to) a connection that had been idle for idle.
  void Closed(std::uint16_t port, std::chrono::milliseconds idle);
  // A connection idle for idle was still good: reused successfully, or kept
  // until the pool's own idle time-out.
  void Outlived(std::uint16_t port, std::chrono::milliseconds idle);
  // The idle time from which a request that cannot be retried must not use a
  // connection; nullopt while no limit is known.
  std::optional<std::chrono::milliseconds> SafeIdle(std::uint16_t port);

  // The seconds of the "timeout" parameter of a Keep-Alive value, if valid.
  static std::optional<std::uint64_t> ParseTimeout(std::string_view value);

 private:
  PortTable& ports_;
  const TransportSettings& settings_;
};

struct Exchange;

// One TCP connection to an upstream, with its read buffer.
struct UpConn {
  using Clock = std::chrono::steady_clock;
  UpConn(const boost::asio::any_io_executor& ex, std::uint16_t port);
  ~UpConn() { Close(); }
  UpConn(const UpConn&) = delete;
  UpConn& operator=(const UpConn&) = delete;
  // sock was just opened: counted in open until Close.
  void Opened(std::atomic<std::size_t>& open);
  // Closes sock, if open, and takes it from the count it is in.
  void Close();
  boost::asio::ip::tcp::socket sock;
  boost::asio::steady_timer timer;  // the connect time-out
  boost::beast::flat_buffer buf;    // bytes read and not yet parsed
  std::uint16_t port;
  enum class Idle : std::uint8_t { kNo, kKept, kBurst };
  bool reused = false;                    // came out of the pool
  Idle idle = Idle::kNo;                  // in the pool, and how it is kept there (see above)
  bool drained = false;                   // the last read left the socket empty (see read_some.hpp)
  bool answered = false;                  // a byte of a response arrived on it
  Clock::time_point madeAt;               // when it was made for a request (see QueueWatch::Watch)
  char peek = 0;                          // target of the receive that watches an idle connection
  std::string head;                       // the request head being sent; its room is kept for the next
  std::uint64_t idleGen = 0;              // tells a stale idle wake-up from a current one
  Clock::time_point idleSince;            // when it last went into the pool
  std::chrono::milliseconds idledFor{0};  // how long it was idle when last taken

  // What an exchange's request writer and its response reader wait on.
  // Made for the first request with a body and kept for the next: its
  // timers are looked up in the io_context's services once, not per request.
  // The exchanges of a connection do not overlap, and each one's waits have
  // ended before the connection carries another (Exchange::Reusable).
  struct Gates {
    explicit Gates(const boost::asio::any_io_executor& ex) : continueGate(ex), writeGate(ex) {}
    boost::asio::steady_timer continueGate;  // the writer waits on it for "100 Continue"
    boost::asio::steady_timer writeGate;     // cancelled when the writer's task ends
  };
  std::optional<Gates> gates;
  Gates& WriterGates() {
    if (!gates) {
      gates.emplace(sock.get_executor());
    }
    return *gates;
  }

  // The exchange's deadlines, followed lazily by one timer: the response
  // head time-out and the request write's progress deadline, with the looks
  // at what the upstream acknowledged while a write waits. An exchange only
  // sets headBy, writeBy or lookBy, and a wait still pending for an earlier
  // time, when it ends, waits again for the later one. A connection that
  // carries one request after another keeps one wait instead of starting
  // and cancelling one per request.
  LazyDeadline deadline;                                 // follows NextDue()
  Clock::time_point headBy = Clock::time_point::max();   // max while no head is due
  Clock::time_point writeBy = Clock::time_point::max();  // max while no request write waits
  Clock::time_point lookBy = Clock::time_point::max();   // the next look at unacked; max while none
  int unacked = -1;  // what sock's peer had not acknowledged at the last look; -1: none since the step
  Clock::time_point unackedAt;       // when that look was
  std::weak_ptr<Exchange> exchange;  // whose deadlines these are
  // The Transport's count of open sockets while sock is open; the pools
  // keep it alive as long as their io_context, which outlives sock.
  std::atomic<std::size_t>* openCount = nullptr;
  Clock::time_point NextDue() const { return std::min({headBy, writeBy, lookBy}); }
};

// Makes sure a wait of conn's deadline ends no later than conn->NextDue().
void FollowDeadlines(const std::shared_ptr<UpConn>& conn);

// What every pool of one Transport shares: the settings, the idle counts and
// the rule they keep, the learnt idle limits, and the pools themselves.
// Called from any thread.
struct TransportShared {
  explicit TransportShared(TransportSettings s);
  TransportSettings settings;
  HeadBudget* budget;                     // settings.headBudget, or the process's own
  std::uint64_t id;                       // tells the pools of different Transports apart
  std::atomic<std::size_t> idleTotal{0};  // every idle connection, a burst's included
  std::atomic<std::size_t> open{0};       // upstream sockets open now, in use or idle (see UpConn::Close)
  PortTable ports;
  KeepAliveLimits keepAlive{ports, settings};

  // How a connection to port that comes back may be kept, counted in the
  // idle counts if at all (kNo: it may not).
  UpConn::Idle AdmitIdle(std::uint16_t port);
  // A connection kept so leaves the idle counts.
  void UncountIdle(std::uint16_t port, UpConn::Idle how);
  // How long a connection kept so stays unused at most.
  std::chrono::milliseconds IdleTimeoutOf(UpConn::Idle how) const;

  // The pools of this Transport that run in an io_context, to be told of an
  // upstream found queued; a pool leaves before its io_context goes away.
  void Join(const boost::asio::any_io_executor& ex, Pool* pool);
  void Leave(const Pool* pool);
  // Tells every pool but from, each on its own thread, that port's
  // upstream was found queueing.
  void TellQueued(const Pool* from, std::uint16_t port);

 private:
  std::mutex poolsMu_;
  std::vector<std::pair<boost::asio::any_io_executor, Pool*>> pools_;
};

class Pool {
 public:
  explicit Pool(std::shared_ptr<TransportShared> shared) : shared_(std::move(shared)) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // An idle connection to port, or nullptr. Without mayRetry (the request
  // cannot be sent again), none that the upstream may be about to close.
  std::shared_ptr<UpConn> Take(std::uint16_t port, bool mayRetry);
  // A new connection to port, not yet connected, which the pool watches
  // until it is answered.
  std::shared_ptr<UpConn> Fresh(const boost::asio::any_io_executor& ex, std::uint16_t port);
  // Keeps conn for reuse, or closes it when a limit is reached.
  void Put(std::shared_ptr<UpConn> conn);
  // conn came out of the pool and the upstream dropped it before answering.
  void Dropped(const UpConn& conn);
  void CloseAll();
  // Another pool found port's upstream queueing: this one closes its
  // burst's connections to it.
  void QueueFound(std::uint16_t port) { closeBursts(idle_[port]); }
  // The io_context is going away: close what is idle and keep nothing from now on.
  void Shutdown() {
    shared_->Leave(this);
    closed_ = true;
    CloseAll();
    sweep_.reset();
  }
  std::size_t IdleCount() const;
  // The idle connections of this pool that are a burst's.
  std::size_t BurstCount() const;
  // The new connections this pool watches for an answer.
  std::size_t WatchedCount() const;

 private:
  enum class Why { kIdleTimeout, kUpstream };
  using List = std::vector<std::shared_ptr<UpConn>>;
  // One upstream's idle connections, each list in the order they came back,
  // so that its first one is its oldest and its last one its newest.
  struct PortIdle {
    List kept;
    List burst;
    QueueWatch watch;  // the connections made for requests, until answered
    List& Of(UpConn::Idle how) { return how == UpConn::Idle::kBurst ? burst : kept; }
  };
  // Whether lists.watch finds a new connection to port waiting in the
  // upstream's queue. Tells the other pools when they may not know yet.
  bool queued(std::uint16_t port, PortIdle& lists, UpConn::Clock::time_point now);
  void closeBursts(PortIdle& lists);
  // Makes room in the total for a connection kept for its upstream by
  // closing this pool's oldest burst connection; false when it has none.
  bool closeOldestBurst();
  void evict(const std::shared_ptr<UpConn>& conn, std::uint64_t gen, Why why);
  void drop(const std::shared_ptr<UpConn>& conn);  // closes an idle one already out of its list
  // The idle time-outs of the whole pool are one wait, due when the first
  // idle connection reaches its time-out: a connection that comes back costs
  // no timer of its own.
  void armSweep(const boost::asio::any_io_executor& ex, UpConn::Clock::time_point at);
  void sweep();
  std::shared_ptr<TransportShared> shared_;
  bool closed_ = false;
  std::unordered_map<std::uint16_t, PortIdle> idle_;
  std::optional<LazyDeadline> sweep_;  // made on the first connection's executor
};

// The pool of shared's Transport for the io_context that runs ex.
Pool& LocalPool(const boost::asio::any_io_executor& ex, const std::shared_ptr<TransportShared>& shared);

// Sets TCP_NODELAY and keep-alive with the settings' probe times on an open socket.
Error ConfigureSocket(boost::asio::ip::tcp::socket& sock, const TransportSettings& settings);

// "what: <the library's message>", lower-case like our own messages.
Error NetError(std::string_view what, const boost::system::error_code& ec);

}  // namespace platform::http::detail
