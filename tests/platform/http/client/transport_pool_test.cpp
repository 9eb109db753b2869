// Connection reuse of the client transport: pooling, limits, idle time-out,
// and the retry of a request that meets a connection the upstream dropped.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/http/client/transport.hpp"
#include "tests/platform/http/client/transport_upstream.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::Transport;
using platform::http::TransportSettings;
using transporttest::Fetch;
using transporttest::GetRequest;
using transporttest::Got;
using transporttest::PausingBody;
using transporttest::Peer;
using transporttest::RunClient;
using transporttest::StringBody;
using transporttest::Upstream;

boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Answers every request on the connection with response until the client closes.
std::function<void(Peer&)> serve(std::string response) {
  return [response](Peer& p) {
    while (!p.ReadRequest().empty()) {
      p.Write(response);
    }
  };
}

TEST(TransportPool, ReuseAfterACompleteExchange) {
  struct Case {
    std::string name;
    std::string response;
    bool readBody;
    int wantConnections;  // for three sequential requests
  };
  const std::vector<Case> cases = {
      {"length body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 1},
      {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true, 1},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", true, 1},
      {"upstream says close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true, 3},
      {"HTTP/1.0 response", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 3},
      {"response dropped before the body ended", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream up(serve(c.response));
    Transport t;
    int ok = 0;
    ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        auto req = GetRequest(up.Port());
        auto r = co_await t.RoundTrip(req);
        if (!r) continue;
        if (c.readBody) {
          char buf[64];
          while (true) {
            auto n = co_await (*r)->GetBody().Read(buf);
            if (!n || *n == 0) break;
          }
        }
        ++ok;
      }
    }));
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(up.Accepted(), c.wantConnections);
  }
}

TEST(TransportPool, RequestBodyMustBeSentForReuse) {
  Upstream up(serve("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  Transport t;
  Got a, b;
  StringBody body({"abc", "def"});
  ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
    auto req = GetRequest(up.Port());
    req.method = "POST";
    req.body = &body;
    a = co_await Fetch(t, req);
    auto get = GetRequest(up.Port());
    b = co_await Fetch(t, get);
  }));
  EXPECT_FALSE(a.err);
  EXPECT_EQ(b.body, "ok");
  EXPECT_EQ(up.Accepted(), 1);
}

// Upstreams may answer once they have the head and read (and drop) the body
// afterwards. The connection is kept if the body follows promptly.
TEST(TransportPool, UpstreamThatAnswersBeforeReadingTheBody) {
  struct Case {
    std::string name;
    std::chrono::milliseconds pause;  // after the first half of the body
    std::chrono::milliseconds grace;
    int wantConnections;
  };
  const std::vector<Case> cases = {
      {"body follows at once", 0ms, 50ms, 1},
      {"rest of the body comes after the response", 200ms, 10s, 1},
      {"body stalls past the grace", 10s, 50ms, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> bodies;
    Upstream up([&](Peer& p) {
      for (;;) {
        std::string head = p.ReadHead();
        if (head.empty()) {
          return;
        }
        p.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        if (head.starts_with("POST")) {
          std::string body = p.ReadN(6);
          std::lock_guard lock(mu);
          bodies.push_back(body);
        }
      }
    });
    TransportSettings settings;
    settings.requestFinishGrace = c.grace;
    Transport t(settings);
    PausingBody body(c.pause);
    Got a, b;
    ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
      auto post = GetRequest(up.Port());
      post.method = "POST";
      post.body = &body;
      post.contentLength = 6;
      a = co_await Fetch(t, post);
      auto get = GetRequest(up.Port());
      b = co_await Fetch(t, get);
    }));
    EXPECT_FALSE(a.err);
    EXPECT_EQ(a.body, "ok");
    EXPECT_FALSE(b.err);
    EXPECT_EQ(b.body, "ok");
    EXPECT_EQ(up.Accepted(), c.wantConnections);
    up.Wait();
    std::lock_guard lock(mu);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], c.wantConnections == 1 ? "abcdef" : "abc");
  }
}

// Two exchanges end at once where one connection may be kept: the other
// closes at once, or, when only the upstream's own limit is reached, after
// the burst's idle time-out; the limit on all upstreams covers a burst's
// connection too.
TEST(TransportPool, IdleLimits) {
  struct Case {
    std::string name;
    std::size_t perHost;
    std::size_t total;
    std::chrono::milliseconds burst;
    bool twoUpstreams;
    int closedSoon;   // within 100 ms
    int closedLater;  // within 700 ms
  };
  const std::vector<Case> cases = {
      {"per upstream, no burst time", 1, 1024, 0ms, false, 1, 1},
      {"per upstream, kept for the burst time", 1, 1024, 300ms, false, 0, 1},
      {"all upstreams together", 32, 1, 300ms, true, 1, 1},
      {"all upstreams together, one upstream", 32, 1, 300ms, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> closedByClient{0};
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    auto handler = [&](Peer& p) {
      p.ReadRequest();
      // Both requests are in flight at once, so two connections exist: each
      // answers once the other's request came too.
      {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        cv.wait_for(lock, 2500ms, [&] { return arrived >= 2; });
      }
      p.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (p.ReadSome(3s) == std::optional<std::string>("")) {
        closedByClient.fetch_add(1);
      }
    };
    Upstream a(handler), b(handler);
    TransportSettings s;
    s.maxIdlePerHost = c.perHost;
    s.maxIdleTotal = c.total;
    s.burstIdleTimeout = c.burst;
    Transport t(s);
    int closedSoon = -1;
    int closedLater = -1;
    ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      int done = 0;
      boost::asio::steady_timer bothDone(ex, 2s);  // cancelled when both exchanges ended
      for (auto port : {a.Port(), c.twoUpstreams ? b.Port() : a.Port()}) {
        boost::asio::co_spawn(
            ex,
            [&t, &done, &bothDone, port]() -> boost::asio::awaitable<void> {
              auto req = GetRequest(port);
              Got g = co_await Fetch(t, req);
              EXPECT_EQ(g.body, "ok");
              if (++done == 2) {
                bothDone.cancel();
              }
            },
            boost::asio::detached);
      }
      co_await bothDone.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      EXPECT_EQ(done, 2);
      co_await sleep(100ms);
      closedSoon = closedByClient.load();
      co_await sleep(600ms);
      closedLater = closedByClient.load();
    }));
    EXPECT_EQ(closedSoon, c.closedSoon);
    EXPECT_EQ(closedLater, c.closedLater);  // one kept idle, one over the limit
  }
}

// The most upstream connections t had open at any of its looks, one a
// millisecond from construction to destruction. The transport's own count
// is exact: the kernel's socket table (/proc/net/tcp) is read in pieces,
// and as other sockets of the machine come and go between the pieces, a
// reader sees some of its entries twice or not at all.
class OpenPeak {
 public:
  explicit OpenPeak(const Transport& t)
      : thread_([this, &t] {
          while (!stop_.load()) {
            peak_ = std::max(peak_, t.OpenConnections());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~OpenPeak() { Stop(); }
  std::size_t Stop() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::size_t peak_ = 0;
  std::thread thread_;
};

// Where the loops of runLoad meet, each waiting in its own loop (whose pool
// must go on running meanwhile) until enough arrivals were counted: the
// arrival that makes the count posts the cancel of a waiter's timer to the
// waiter's own loop. Only the waiter holds its timer (the timer goes with
// its loop), and the post is made under the lock a waiter takes before it
// leaves, so it never goes to a loop that has ended.
class Meeting {
 public:
  void Arrive() {
    std::lock_guard lock(mu_);
    ++arrived_;
    std::erase_if(waiters_, [&](const Waiter& w) {
      if (w.want > arrived_) {
        return false;
      }
      boost::asio::post(w.loop, [timer = w.timer] {
        if (auto t = timer.lock()) {
          t->cancel();
        }
      });
      return true;
    });
  }
  // Until want arrivals were counted (20 s at most).
  boost::asio::awaitable<void> Until(int want) {
    auto loop = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(loop, 20s);
    bool wait = false;
    {
      std::lock_guard lock(mu_);
      wait = arrived_ < want;
      if (wait) {
        waiters_.push_back({want, loop, timer});
      }
    }
    if (wait) {
      co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      std::lock_guard lock(mu_);
      EXPECT_GE(arrived_, want) << "the other loops never came";
      std::erase_if(waiters_, [&](const Waiter& w) { return w.timer.lock() == timer; });
    }
  }

 private:
  struct Waiter {
    int want;
    boost::asio::any_io_executor loop;
    std::weak_ptr<boost::asio::steady_timer> timer;
  };
  std::mutex mu_;
  int arrived_ = 0;
  std::vector<Waiter> waiters_;
};

// Runs clientsPerLoop clients on each of loops io_contexts, each sending
// requests GETs one after another to port, pausing for pause after each;
// then, while every loop still keeps its pool, calls check() on the first
// loop's thread. Returns the requests answered "ok".
int runLoad(Transport& t, std::uint16_t port, int loops, int clientsPerLoop, int requests,
            const std::function<boost::asio::awaitable<void>()>& check,
            std::chrono::milliseconds pause = 0ms) {
  std::atomic<int> ok{0};
  Meeting loopsDone;
  Meeting checked;
  std::vector<std::thread> threads;
  for (int l = 0; l < loops; ++l) {
    threads.emplace_back([&, l] {
      EXPECT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        int done = 0;
        boost::asio::steady_timer allDone(ex, 20s);  // cancelled by the loop's last client
        for (int c = 0; c < clientsPerLoop; ++c) {
          boost::asio::co_spawn(
              ex,
              [&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < requests; ++i) {
                  auto req = GetRequest(port);
                  Got g = co_await Fetch(t, req);
                  if (g.body == "ok") {
                    ok.fetch_add(1);
                  }
                  if (pause.count() > 0) {
                    co_await sleep(pause);
                  }
                }
                if (++done == clientsPerLoop) {
                  allDone.cancel();
                }
              },
              boost::asio::detached);
        }
        co_await allDone.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        EXPECT_EQ(done, clientsPerLoop);
        loopsDone.Arrive();
        if (l == 0) {
          co_await loopsDone.Until(loops);
          co_await check();
          checked.Arrive();
        }
        co_await checked.Until(1);
      }));
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  return ok.load();
}

// 100 clients over 4 event loops, far more exchanges in flight than the
// upstream's idle limit: once each has its connection, the load dials no
// more, since a connection that ends an exchange while the limit is reached
// waits for the next request instead of closing. Once the load stops, the
// connections above the limit close after the burst's time-out, and all
// idle ones together never pass the limit of all upstreams.
TEST(TransportPool, SteadyLoadAboveTheIdleLimitDialsOnce) {
  struct Case {
    std::string name;
    std::size_t total;
    std::chrono::milliseconds burst;
    int maxDials;              // for 100 clients of 30 requests each
    std::size_t maxOpenSoon;   // right after the load
    std::size_t maxOpenLater;  // once the burst's time-out passed
  };
  const std::vector<Case> cases = {
      {"kept for the burst's time", 1024, 1500ms, 100 + 5, 100, 4},
      {"within the limit of all upstreams", 8, 1500ms, 3000, 8, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream up([&](Peer& p) {
      while (!p.ReadRequest().empty()) {
        p.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
    });
    TransportSettings s;
    s.maxIdlePerHost = 4;
    s.maxIdleTotal = c.total;
    s.burstIdleTimeout = c.burst;
    // On a busy machine a new connection's first answer may be slow; that
    // must not pass for an upstream that queues connections here.
    s.queuedAnswerTime = 30s;
    Transport t(s);
    std::size_t openSoon = SIZE_MAX;
    std::size_t openLater = SIZE_MAX;
    OpenPeak peak(t);
    const int ok = runLoad(t, up.Port(), 4, 25, 30, [&]() -> boost::asio::awaitable<void> {
      openSoon = t.OpenConnections();
      co_await sleep(c.burst + 300ms);
      openLater = t.OpenConnections();
    });
    EXPECT_EQ(ok, 100 * 30);
    EXPECT_LE(up.Accepted(), c.maxDials);
    EXPECT_LE(peak.Stop(), 100 + c.total);
    EXPECT_LE(openSoon, c.maxOpenSoon);
    EXPECT_LE(openLater, c.maxOpenLater);
    EXPECT_GE(openLater, 1u);  // the pool still keeps some for later
  }
}

// An upstream that serves 4 connections at a time, the rest waiting in its
// listen queue; a connection it serves stays with its worker until the
// client closes it.
class LimitedUpstream {
 public:
  LimitedUpstream() : listener_(1024) {
    for (int i = 0; i < 4; ++i) {
      workers_.emplace_back([this] { work(); });
    }
  }
  LimitedUpstream(const LimitedUpstream&) = delete;
  LimitedUpstream& operator=(const LimitedUpstream&) = delete;
  ~LimitedUpstream() {
    stop_ = true;
    ::shutdown(listener_.fd, SHUT_RDWR);
    for (auto& w : workers_) {
      w.join();
    }
  }
  std::uint16_t Port() const { return listener_.port; }
  int Accepted() const { return accepted_.load(); }

 private:
  void work() {
    while (!stop_) {
      const int c = ::accept(listener_.fd, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      accepted_.fetch_add(1);
      Peer p(c);
      while (!stop_) {
        auto got = p.ReadSome(100ms);
        if (!got) {
          continue;
        }
        if (got->empty()) {
          break;  // closed by the client
        }
        // Small requests: answer each whole head that came.
        for (std::size_t at = got->find("\r\n\r\n"); at != std::string::npos;
             at = got->find("\r\n\r\n", at + 4)) {
          p.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
      }
      ::close(c);
    }
  }
  testsupport::Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<std::thread> workers_;
};

// Such an upstream and more clients than it serves at a time: the requests
// in its queue wait until a connection it serves closes. The clients served
// first finish, and their connections, idle in the pool, hold its workers:
// those kept for later as ever, and those over the limit, which used to be
// closed at once, for the burst's time. A connection unanswered for a while
// shows the queue, and the pool then closes what is over its limit as it
// would with no burst's time: every request is answered within the head
// time-out, as with no burst's time, instead of waiting out the burst's.
TEST(TransportPool, UpstreamThatServesFewConnectionsAtATime) {
  for (auto burst : {0ms, 5000ms}) {
    SCOPED_TRACE(burst.count());
    LimitedUpstream up;
    TransportSettings s;
    s.maxIdlePerHost = 2;  // fewer than it serves, so that a burst's connections hold its workers
    s.burstIdleTimeout = burst;
    s.queuedAnswerTime = 250ms;
    s.responseHeaderTimeout = 1500ms;
    Transport t(s);
    const int ok = runLoad(t, up.Port(), 4, 10, 5, []() -> boost::asio::awaitable<void> { co_return; });
    EXPECT_EQ(ok, 4 * 10 * 5);
  }
}

// A busy upstream answers every connection late, those it served before as
// the new ones: no connection of it waits in a queue while others are
// answered, so the pool goes on keeping a burst's connections, and once each
// client has its connection the load dials no more. Taken for a queue, the
// slow first answers would close every connection over the idle limit as it
// came back, and the next requests would dial again. The clients pause
// between requests, so that the connections of a round come back together,
// more than the idle limit.
TEST(TransportPool, BusyUpstreamIsNotTakenForAQueue) {
  Upstream up([](Peer& p) {
    while (!p.ReadRequest().empty()) {
      std::this_thread::sleep_for(150ms);  // three times queuedAnswerTime
      p.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  TransportSettings s;
  s.maxIdlePerHost = 2;
  s.burstIdleTimeout = 5000ms;
  s.queuedAnswerTime = 50ms;
  Transport t(s);
  const int ok = runLoad(
      t, up.Port(), 4, 5, 6, []() -> boost::asio::awaitable<void> { co_return; }, 20ms);
  EXPECT_EQ(ok, 4 * 5 * 6);
  // One connection per client, kept between its requests (a dial or two
  // of slack for a slow machine; taken for a queue, the load dials ~100).
  EXPECT_LE(up.Accepted(), 4 * 5 + 2);
}

// A saturated upstream answers the connections it serves at once but takes
// new ones in slowly, one every 15 ms in the order they came (as one worker
// serving many gets to its listen queue only between rounds of them): a new
// connection waits long for its first answer, as in an upstream that queues
// its connections, while others are answered promptly. It still takes new
// ones in, though, and their first answers keep coming: no queue, the pool
// keeps the burst's connections, and once each client has its connection
// the load dials no more. Taken for a queue, every connection over the idle
// limit would close as it came back, and the next request would dial again,
// into the same slow queue.
TEST(TransportPool, SaturatedUpstreamThatStillTakesNewConnectionsIsNotTakenForAQueue) {
  std::mutex mu;
  auto nextTurn = std::chrono::steady_clock::now();
  Upstream up([&](Peer& p) {
    std::unique_lock lock(mu);
    const auto turn = std::max(std::chrono::steady_clock::now(), nextTurn);
    nextTurn = turn + 15ms;
    lock.unlock();
    std::this_thread::sleep_until(turn);
    while (!p.ReadRequest().empty()) {
      p.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  TransportSettings s;
  s.maxIdlePerHost = 2;
  s.burstIdleTimeout = 5000ms;
  s.queuedAnswerTime = 100ms;  // the last of the first 20 connections waits 300 ms
  Transport t(s);
  const int ok = runLoad(
      t, up.Port(), 4, 5, 6, []() -> boost::asio::awaitable<void> { co_return; }, 20ms);
  EXPECT_EQ(ok, 4 * 5 * 6);
  EXPECT_LE(up.Accepted(), 4 * 5 + 2);
}

TEST(TransportPool, IdleConnectionTimesOut) {
  std::atomic<bool> closedByClient{false};
  Upstream up([&](Peer& p) {
    p.ReadRequest();
    p.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    if (p.ReadSome(3s) == std::optional<std::string>("")) {
      closedByClient = true;
    }
  });
  TransportSettings s;
  s.idleTimeout = 100ms;
  Transport t(s);
  bool closedWhileRunning = false;
  Got second;
  ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
    auto req = GetRequest(up.Port());
    co_await Fetch(t, req);
    co_await sleep(400ms);
    closedWhileRunning = closedByClient.load();
    second = co_await Fetch(t, req);
  }));
  EXPECT_TRUE(closedWhileRunning);
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(up.Accepted(), 2);
}

// One timer serves the whole pool: each idle connection still ends its own
// idle time-out after it came back, not with an older one, and a later one
// is not forgotten once the first is gone.
TEST(TransportPool, IdleConnectionsEndEachAtItsOwnTime) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::array<std::optional<Clock::time_point>, 2> closedAt;
  auto handler = [&](std::size_t which) {
    return [&, which](Peer& p) {
      p.ReadRequest();
      p.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (p.ReadSome(5s) == std::optional<std::string>("")) {
        std::lock_guard lock(mu);
        closedAt[which] = Clock::now();
      }
    };
  };
  Upstream a(handler(0)), b(handler(1));
  TransportSettings s;
  s.idleTimeout = 400ms;
  Transport t(s);
  std::array<Clock::time_point, 2> back;
  ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
    auto reqA = GetRequest(a.Port());
    EXPECT_EQ((co_await Fetch(t, reqA)).body, "ok");
    back[0] = Clock::now();
    co_await sleep(250ms);
    auto reqB = GetRequest(b.Port());
    EXPECT_EQ((co_await Fetch(t, reqB)).body, "ok");
    back[1] = Clock::now();
    co_await sleep(900ms);
  }));
  std::lock_guard lock(mu);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(closedAt[i].has_value());
    EXPECT_GE(*closedAt[i] - back[i], 390ms);  // B is not swept with the older A
    EXPECT_LT(*closedAt[i] - back[i], 800ms);
  }
}

TEST(TransportPool, DroppedKeepAliveConnections) {
  // The first connection answers once, then goes away: either right as the
  // next request arrives (the race a keep-alive client always has), or while
  // idle. Later connections serve normally.
  struct Case {
    std::string name;
    bool closeOnNextRequest;
    std::string method;
    bool withBody;
    bool wantSuccess;
  };
  const std::vector<Case> cases = {
      {"GET retried on a new connection", true, "GET", false, true},
      {"HEAD retried", true, "HEAD", false, true},
      {"POST not retried", true, "POST", false, false},
      {"PUT with body not retried", true, "PUT", true, false},
      {"closed while idle: not used again", false, "POST", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> conns{0};
    Upstream up([&](Peer& p) {
      const bool first = conns.fetch_add(1) == 0;
      if (!first) {
        return serve("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")(p);
      }
      p.ReadRequest();
      p.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      if (c.closeOnNextRequest) {
        p.ReadHead();
      }
    });
    Transport t;
    Got first, second;
    StringBody body({"data"});
    ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
      auto req = GetRequest(up.Port());
      first = co_await Fetch(t, req);
      if (!c.closeOnNextRequest) co_await sleep(100ms);
      auto next = GetRequest(up.Port());
      next.method = c.method;
      if (c.withBody) {
        next.body = &body;
        next.contentLength = 4;
      }
      second = co_await Fetch(t, next);
    }));
    EXPECT_FALSE(first.err);
    EXPECT_EQ(!second.err, c.wantSuccess) << second.err.Message();
    if (c.wantSuccess) {
      EXPECT_EQ(second.status, 200);
    }
  }
}

TEST(TransportPool, EachThreadKeepsItsOwnIdleConnections) {
  Upstream up(serve("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  Transport t;
  std::atomic<int> ok{0};
  auto client = [&] {
    EXPECT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        auto req = GetRequest(up.Port());
        Got g = co_await Fetch(t, req);
        if (g.body == "ok") ok.fetch_add(1);
      }
    }));
  };
  std::thread a(client), b(client);
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(up.Accepted(), 2);  // one per io_context, each reused
}

}  // namespace
