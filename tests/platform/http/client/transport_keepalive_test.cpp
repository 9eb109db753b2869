// The upstream's idle limit as the transport learns it, and what it keeps
// requests that cannot be sent twice from: a pooled connection the upstream
// is about to close.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/http/client/transport.hpp"
#include "internal/platform/http/client/transport_pool.hpp"
#include "internal/platform/http/io/read_some.hpp"
#include "tests/platform/http/client/transport_upstream.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::OutboundRequest;
using platform::http::Transport;
using platform::http::TransportSettings;
using platform::http::detail::KeepAliveLimits;
using platform::http::detail::Pool;
using platform::http::detail::PortTable;
using platform::http::detail::TransportShared;
using platform::http::detail::UpConn;
using transporttest::Fetch;
using transporttest::Got;
using transporttest::Peer;
using transporttest::RunClient;
using transporttest::StringBody;
using transporttest::Upstream;

TEST(TransportKeepAlive, TimeoutParameter) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"timeout=5", 5},
      {"timeout=5, max=100", 5},
      {"max=100,timeout=7", 7},
      {" Timeout = 3 ", 3},
      {"timeout=\"4\"", 4},
      {"timeout=0", 0},
      {"max=100", std::nullopt},
      {"timeout=", std::nullopt},
      {"timeout=-1", std::nullopt},
      {"timeout=5s", std::nullopt},
      {"timeout=1.5", std::nullopt},
      {"timeout=99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {",,=,timeout", std::nullopt},
      {"timeout=5, timeout=9", 5},
      {"timeout=x, timeout=9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeepAliveLimits::ParseTimeout(c.value), c.want) << c.value;
  }
}

// What a sequence of observations leaves as the idle time from which a
// request that cannot be retried gets no pooled connection.
TEST(TransportKeepAlive, LearntLimit) {
  struct Event {
    enum Kind { kAnnounced, kClosed, kOutlived } kind;
    std::optional<std::string> value;  // kAnnounced: the Keep-Alive field, if any
    std::chrono::milliseconds idle{0};
  };
  auto announced = [](std::optional<std::string> v) { return Event{Event::kAnnounced, std::move(v)}; };
  auto closed = [](std::chrono::milliseconds d) { return Event{Event::kClosed, std::nullopt, d}; };
  auto outlived = [](std::chrono::milliseconds d) { return Event{Event::kOutlived, std::nullopt, d}; };
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::optional<std::chrono::milliseconds> want;  // margin 100 ms or a tenth, idle time-out 90 s
  };
  const std::vector<Case> cases = {
      {"nothing known", {}, std::nullopt},
      {"announced", {announced("timeout=5")}, 4500ms},
      {"announced short: the margin's floor", {announced("timeout=1")}, 900ms},
      {"announced zero: no connection is safe", {announced("timeout=0")}, -100ms},
      {"announcement dropped by a later response",
       {announced("timeout=5"), announced(std::nullopt)},
       std::nullopt},
      {"announcement raised", {announced("timeout=1"), announced("timeout=20")}, 18000ms},
      {"unparsable announcement", {announced("timeout=soon")}, std::nullopt},
      {"closed by the upstream", {closed(2000ms)}, 1800ms},
      {"the lower of announced and closed", {announced("timeout=5"), closed(2000ms)}, 1800ms},
      {"a later close at a longer time", {closed(300ms), closed(2000ms)}, 1800ms},
      {"a later close at a shorter time", {closed(2000ms), closed(300ms)}, 200ms},
      {"reused past the last close", {closed(300ms), outlived(2000ms)}, 1800ms},
      {"reused before the last close", {closed(2000ms), outlived(300ms)}, 1800ms},
      {"kept to the pool's idle time-out", {closed(300ms), outlived(90s)}, std::nullopt},
      {"a reuse alone says nothing", {outlived(2000ms)}, std::nullopt},
      {"a close after the pool's time-out", {closed(300ms), outlived(90s), closed(1000ms)}, 900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportSettings s;
    s.keepAliveMargin = 100ms;
    s.keepAliveMarginDivisor = 10;
    s.idleTimeout = 90s;
    PortTable ports;
    KeepAliveLimits limits(ports, s);
    for (const auto& e : c.events) {
      switch (e.kind) {
        case Event::kAnnounced:
          if (e.value) {
            const std::string_view v = *e.value;
            limits.Announced(8080, &v);
          } else {
            limits.Announced(8080, nullptr);
          }
          break;
        case Event::kClosed:
          limits.Closed(8080, e.idle);
          break;
        case Event::kOutlived:
          limits.Outlived(8080, e.idle);
          break;
      }
    }
    EXPECT_EQ(limits.SafeIdle(8080), c.want);
    EXPECT_EQ(limits.SafeIdle(8081), std::nullopt);  // other upstreams are untouched
  }
}

boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// An upstream that closes a connection once it has been idle for its limit,
// and records the X-Id of every request that reaches it.
struct Step {
  std::chrono::milliseconds wait;  // before the request
  std::string method;              // "POST" carries a small body
};

struct Case {
  std::string name;
  std::vector<std::chrono::milliseconds> closeAfter;  // idle limit of connection i; the last for later ones
  // Keep-Alive of response i (all connections); the last for later ones.
  std::vector<std::string> announce = {};
  bool dropFirstReuse = false;  // the first connection drops its second request unanswered
  // The upstream closes no idle connection; a request that comes after the
  // idle limit is dropped unanswered instead (the limit is checked lazily).
  bool lazyClose = false;
  std::vector<Step> steps;
  std::chrono::milliseconds margin = 500ms;
  std::chrono::milliseconds idleTimeout = 90s;
  int wantConnections = 0;
  bool wantLastFails = false;
};

void runCase(const Case& c) {
  SCOPED_TRACE(c.name);
  std::mutex mu;
  std::map<std::string, int> seen;  // X-Id -> times received
  std::atomic<int> conns{0};
  std::atomic<int> responses{0};
  Upstream up([&](Peer& p) {
    const int n = conns.fetch_add(1);
    const auto limit = c.closeAfter[std::min<std::size_t>(n, c.closeAfter.size() - 1)];
    for (int served = 0;; ++served) {
      const auto idleFrom = std::chrono::steady_clock::now();
      pollfd pfd{p.Fd(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(c.lazyClose ? 10'000 : limit.count())) <= 0) {
        return;  // idle too long: close
      }
      const bool expired = c.lazyClose && std::chrono::steady_clock::now() - idleFrom >= limit;
      std::string req = p.ReadRequest();
      if (req.empty()) {
        return;
      }
      auto at = req.find("\r\nX-Id: ");
      {
        std::lock_guard lock(mu);
        ++seen[req.substr(at + 8, req.find("\r\n", at + 2) - at - 8)];
      }
      // A request that reaches the upstream just as its idle limit strikes.
      if ((c.dropFirstReuse && n == 0 && served == 1) || expired) {
        return;
      }
      const int r = responses.fetch_add(1);
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
      if (!c.announce.empty()) {
        const auto& a = c.announce[std::min<std::size_t>(r, c.announce.size() - 1)];
        if (!a.empty()) {
          resp += "Keep-Alive: " + a + "\r\n";
        }
      }
      p.Write(resp + "\r\nok");
    }
  });
  TransportSettings s;
  s.keepAliveMargin = c.margin;
  s.keepAliveMarginDivisor = 1000;  // the margin alone
  s.idleTimeout = c.idleTimeout;
  Transport t(s);
  std::vector<Got> got(c.steps.size());
  ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      co_await sleep(c.steps[i].wait);
      OutboundRequest req;
      req.port = up.Port();
      req.method = c.steps[i].method;
      req.target = "/";
      req.host = "example.com";
      req.header.Add("X-Id", std::to_string(i));
      StringBody body({"data"});
      if (req.method == "POST") {
        req.body = &body;
        req.contentLength = 4;
      }
      got[i] = co_await Fetch(t, req);
    }
  }));
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const bool last = i + 1 == c.steps.size();
    if (last && c.wantLastFails) {
      EXPECT_TRUE(got[i].err);
    } else {
      EXPECT_FALSE(got[i].err) << got[i].err.Message();
      EXPECT_EQ(got[i].body, "ok");
    }
    std::lock_guard lock(mu);
    const int times = seen[std::to_string(i)];
    // Only a bodiless GET may arrive twice (sent again after a dropped reuse).
    EXPECT_GE(times, 1);
    EXPECT_LE(times, c.steps[i].method == "GET" ? 2 : 1);
  }
  EXPECT_EQ(up.Accepted(), c.wantConnections);
}

// The upstream closes connections idle for 1 s; requests come at 750 ms, with
// a margin of 500 ms. Without a learnt limit a POST uses the old connection
// (and is lost if the upstream drops it); with one it takes a new connection,
// while a GET still reuses. An upstream that never closes an idle connection
// but drops the first request past its limit is learnt from that drop.
TEST(TransportKeepAlive, RequestsThatCannotBeRetriedAvoidExpiringConnections) {
  const std::vector<Case> cases = {
      {.name = "nothing learnt: a POST reuses, and is lost when dropped",
       .closeAfter = {1000ms},
       .dropFirstReuse = true,
       .steps = {{0ms, "GET"}, {750ms, "POST"}},
       .wantConnections = 1,
       .wantLastFails = true},
      {.name = "announced: a POST takes a new connection",
       .closeAfter = {1000ms},
       .announce = {"timeout=1"},
       .dropFirstReuse = true,
       .steps = {{0ms, "GET"}, {750ms, "POST"}},
       .wantConnections = 2},
      {.name = "announced: a GET reuses",
       .closeAfter = {1000ms},
       .announce = {"timeout=1"},
       .steps = {{0ms, "GET"}, {750ms, "GET"}},
       .wantConnections = 1},
      {.name = "announced: a GET reuses and is retried when dropped",
       .closeAfter = {1000ms},
       .announce = {"timeout=1"},
       .dropFirstReuse = true,
       .steps = {{0ms, "GET"}, {750ms, "GET"}},
       .wantConnections = 2},
      {.name = "announced: a POST reuses a connection well within the limit",
       .closeAfter = {1000ms},
       .announce = {"timeout=1"},
       .steps = {{0ms, "GET"}, {200ms, "POST"}},
       .wantConnections = 1},
      {.name = "learnt from a close: a POST takes a new connection",
       .closeAfter = {1000ms},
       .steps = {{0ms, "GET"}, {1300ms, "GET"}, {750ms, "POST"}},
       .wantConnections = 3},
      {.name = "learnt from a dropped reuse: a POST takes a new connection",
       .closeAfter = {500ms},
       .lazyClose = true,
       .steps = {{0ms, "GET"}, {750ms, "GET"}, {750ms, "POST"}},
       .wantConnections = 3},
      {.name = "learnt from a close: a GET reuses",
       .closeAfter = {1000ms},
       .steps = {{0ms, "GET"}, {1300ms, "GET"}, {750ms, "GET"}},
       .wantConnections = 2},
  };
  for (const auto& c : cases) {
    runCase(c);
  }
}

// The upstream's limit goes up; the last POST comes at an idle time the old
// limit (with a margin of 200 ms) would have refused, and reuses.
TEST(TransportKeepAlive, LearntLimitRecovers) {
  const std::vector<Case> cases = {
      {.name = "announced time raised",
       .closeAfter = {10s},
       .announce = {"timeout=1", "timeout=10"},
       .steps = {{0ms, "GET"}, {0ms, "GET"}, {900ms, "POST"}},
       .margin = 200ms,
       .wantConnections = 1},
      {.name = "a later close at a longer time",
       .closeAfter = {300ms, 1000ms},
       .steps = {{0ms, "GET"}, {500ms, "GET"}, {1300ms, "GET"}, {400ms, "POST"}},
       .margin = 200ms,
       .wantConnections = 3},
      {.name = "a reuse past the last close",
       .closeAfter = {300ms, 10s},
       .steps = {{0ms, "GET"}, {500ms, "GET"}, {750ms, "GET"}, {400ms, "POST"}},
       .margin = 200ms,
       .wantConnections = 2},
      {.name = "kept to the pool's own idle time-out",
       .closeAfter = {300ms, 10s},
       .steps = {{0ms, "GET"}, {500ms, "GET"}, {800ms, "GET"}, {400ms, "POST"}},
       .margin = 200ms,
       .idleTimeout = 600ms,
       .wantConnections = 3},
  };
  for (const auto& c : cases) {
    runCase(c);
  }
}

// A burst's connection is taken under the same learnt idle limit as one
// kept for later: a request that cannot be retried leaves either once it is
// near the limit, and one that can be retried still takes it.
TEST(TransportPool, LearntLimitCoversABurstsConnection) {
  struct Case {
    std::string name;
    std::size_t perHost;  // 0: every connection that comes back is a burst's
    std::size_t wantBurst;
  };
  const std::vector<Case> cases = {
      {"kept for later", 32, 0},
      {"a burst's", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    TransportSettings s;
    s.maxIdlePerHost = c.perHost;
    s.keepAliveMargin = 150ms;  // with timeout=1: no reuse past 850 ms idle
    s.keepAliveMarginDivisor = 1000;
    auto shared = std::make_shared<TransportShared>(s);
    const std::string_view announced = "timeout=1";
    shared->keepAlive.Announced(9, &announced);
    Pool pool(shared);
    auto conn = std::make_shared<UpConn>(io.get_executor(), 9);
    conn->sock.connect(acceptor.local_endpoint());
    boost::asio::ip::tcp::socket upstream = acceptor.accept();
    pool.Put(conn);
    ASSERT_EQ(pool.IdleCount(), 1u);
    EXPECT_EQ(pool.BurstCount(), c.wantBurst);
    EXPECT_EQ(pool.Take(9, /*mayRetry=*/false), conn);  // fresh: fine for any request
    pool.Put(conn);
    io.run_for(900ms);
    EXPECT_EQ(pool.Take(9, /*mayRetry=*/false), nullptr);
    EXPECT_EQ(pool.Take(9, /*mayRetry=*/true), conn);
    pool.CloseAll();
  }
}

// An upstream that leaves one new connection unanswered while it answers
// thousands of others at once: the pool watches the one, and what it keeps
// to watch stays within twice the unanswered ones and a few.
TEST(TransportPool, WatchOnNewConnectionsIsBounded) {
  boost::asio::io_context io;
  Pool pool(std::make_shared<TransportShared>(TransportSettings{}));
  auto waiting = pool.Fresh(io.get_executor(), 9);
  std::vector<std::shared_ptr<UpConn>> open;  // answered and still in use
  for (int i = 0; i < 5000; ++i) {
    auto conn = pool.Fresh(io.get_executor(), 9);
    conn->answered = true;
    if (i % 2 == 0) {
      open.push_back(conn);
    }  // else gone once answered
  }
  EXPECT_LE(pool.WatchedCount(), 2u + 16u + 1u);
  EXPECT_FALSE(waiting->answered);
  pool.CloseAll();
}

// A request head or a response head near its limit (1 MiB, 10 MiB) grows a
// connection's buffers; the pool keeps up to 1024 idle connections, so none
// of them may keep that room while idle.
TEST(TransportPool, IdleConnectionKeepsNoLargeBuffers) {
  boost::asio::io_context io;
  Pool pool(std::make_shared<TransportShared>(TransportSettings{}));
  auto conn = std::make_shared<UpConn>(io.get_executor(), 9);
  conn->sock.open(boost::asio::ip::tcp::v4());
  conn->head.assign(std::size_t{1} << 20, 'h');
  conn->buf.prepare(std::size_t{1} << 20);
  pool.Put(conn);
  ASSERT_EQ(pool.IdleCount(), 1u);
  EXPECT_LE(conn->head.capacity(), 4096u);
  EXPECT_LE(conn->buf.capacity(), 16384u);
  pool.CloseAll();
}

// A read that empties the socket lets the reactor skip the next try, but
// only when the kernel says that nothing is left: a FIN that came with the
// last bytes shows in that answer, a reset does not. So the read after it in
// the middle of a message still tries, and a pooled connection gets one look
// before a request that cannot be retried takes it: a reset that came with
// the response's last bytes raised no readiness event of its own.
TEST(TransportPool, UpstreamEndingWithItsLastBytes) {
  if (!platform::http::reactor::kOwnOps) {
    GTEST_SKIP() << "Asio's own reads give no receive queue hint";
  }
  enum class End { kNone, kFin, kReset };
  struct Case {
    std::string name;
    End end;
    bool readAgain;        // read once more before the connection goes back
    bool wantDrained;      // what the hint lets the first read conclude
    std::size_t wantIdle;  // idle connections once put back
    bool wantTaken;        // a request that cannot be retried gets it
  };
  const std::vector<Case> cases = {
      {"still open", End::kNone, false, true, 1, true},
      {"FIN with the last bytes", End::kFin, false, false, 0, false},
      {"reset with the last bytes", End::kReset, false, true, 1, false},
      {"reset, then more of the message read", End::kReset, true, true, 1, false},
  };
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    Pool pool(std::make_shared<TransportShared>(TransportSettings{}));
    auto conn = std::make_shared<UpConn>(io.get_executor(), 9);
    conn->sock.connect(acceptor.local_endpoint());
    ASSERT_TRUE(platform::http::ReceiveQueueHints(conn->sock.native_handle()));
    boost::asio::ip::tcp::socket upstream = acceptor.accept();

    std::string buf(1024, '\0');
    std::size_t got = 0;
    bool drained = false;
    std::optional<boost::system::error_code> second;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto [ec, n] = co_await platform::http::ReadSome(
              conn->sock, conn->drained, boost::asio::buffer(buf), as_tuple(boost::asio::use_awaitable));
          got = n;
          drained = conn->drained;
          if (c.readAgain) {
            // In the middle of a message the read tries the socket, drained
            // or not: the reset shows now instead of never.
            auto [ec2, n2] = co_await platform::http::ReadSome(
                conn->sock, conn->drained, boost::asio::buffer(buf), as_tuple(boost::asio::use_awaitable));
            second = ec2;
          }
        },
        boost::asio::detached);
    // The read finds nothing and waits; then the answer and its end arrive
    // together, and one readiness event announces both.
    io.poll();
    ASSERT_EQ(got, 0u);
    upstream.send(boost::asio::buffer(response));
    if (c.end == End::kFin) {
      upstream.shutdown(boost::asio::socket_base::shutdown_send);
    } else if (c.end == End::kReset) {
      upstream.set_option(boost::asio::socket_base::linger(true, 0));
      upstream.close();
    }
    // Both are with the transport's socket before its loop looks: the end
    // comes after the bytes, and a reset is always reported.
    pollfd arrived{conn->sock.native_handle(), static_cast<short>(c.end == End::kNone ? POLLIN : POLLRDHUP),
                   0};
    ASSERT_EQ(::poll(&arrived, 1, 2000), 1);
    io.run_for(2s);
    io.restart();
    EXPECT_EQ(got, response.size());
    EXPECT_EQ(drained, c.wantDrained);
    if (c.readAgain) {
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(*second, boost::asio::error::connection_reset);
    }

    pool.Put(conn);
    io.run_for(100ms);  // a connection that ended leaves at once, or after its watch runs
    EXPECT_EQ(pool.IdleCount(), c.wantIdle);
    EXPECT_EQ(pool.Take(9, /*mayRetry=*/false) != nullptr, c.wantTaken);
    EXPECT_EQ(pool.IdleCount(), 0u);
    pool.CloseAll();
  }
}

}  // namespace
