#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/platform/http/server/server_test_util.hpp"

namespace {

using namespace httptest;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using platform::http::ErrServerClosed;
using platform::http::Server;
using platform::http::ServerSettings;

TEST(ServerShutdownTest, ActiveRequestCompletesIdleConnectionsClose) {
  std::promise<void> started;
  TestServer srv([&](ResponseWriter& w, Request&) -> Task<void> {
    started.set_value();
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(300ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await w.Write(std::string_view("done"));
  });
  RawClient idle(srv.Port());
  RawClient active(srv.Port());
  active.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  started.get_future().wait();

  auto shut = std::async(std::launch::async, [&] { return ShutdownNow(srv.Server(), 5s); });
  bool closed = false;
  EXPECT_EQ(idle.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  auto resp = active.ReadAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
  EXPECT_NE(resp.find("\r\n\r\ndone"), std::string::npos);
  auto err = shut.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(srv.Server().Serve(), ErrServerClosed);

  // No longer accepting.
  EXPECT_FALSE(CanConnect(srv.Port()));
}

// A kept-alive connection idle for over a second gives up its buffer and
// its coroutine; shutdown still finds it and closes it at once.
TEST(ServerShutdownTest, LongIdleKeptAliveConnectionClosesAtOnce) {
  TestServer srv([](ResponseWriter& w, Request&) -> Task<void> { co_await w.Write(std::string_view("ok")); });
  RawClient c(srv.Port());
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(c.ReadUntil("ok").find("ok"), std::string::npos);
  std::this_thread::sleep_for(1300ms);
  const auto start = std::chrono::steady_clock::now();
  auto err = ShutdownNow(srv.Server(), 5s);
  EXPECT_FALSE(err) << err.Message();
  bool closed = false;
  EXPECT_EQ(c.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A parked connection whose client comes back is served again, and counted
// as a connection again: once its request is answered and the client
// leaves, a shutdown finds nothing left to wait for.
TEST(ServerShutdownTest, ParkedConnectionThatComesBackIsCountedAgain) {
  TestServer srv([](ResponseWriter& w, Request&) -> Task<void> { co_await w.Write(std::string_view("ok")); });
  {
    RawClient c(srv.Port());
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(c.ReadUntil("ok").find("ok"), std::string::npos);
    // Idle past a second: the connection parks (it tells no one; the
    // idle time is the server's own constant).
    std::this_thread::sleep_for(1300ms);
    c.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    bool closed = false;
    EXPECT_NE(c.ReadAll(&closed).find("ok"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  // Left counted as parked, it would hold the shutdown to its deadline.
  auto err = ShutdownNow(srv.Server(), 5s);
  EXPECT_FALSE(err) << err.Message();
}

// A shutdown that ends before a request does, at its deadline or because
// the caller's event loop gives up on it (here 100 ms in), gives the
// requests still running up, says why it ended, and leaves the server closed.
// A handler that writes after that is told the connection closed, and
// nothing reaches its client.
TEST(ServerShutdownTest, ShutdownEndedEarlyGivesUpTheRequests) {
  struct Case {
    std::string name;
    std::chrono::milliseconds deadline;
    bool callerCancels;
    platform::Error want;
  };
  const std::vector<Case> cases = {
      {"deadline passes", 100ms, false, platform::ErrDeadlineExceeded},
      {"caller cancels", 10000ms, true, platform::ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldsUntilCancelled h;
    TestServer srv(h.Handler());
    RawClient client(srv.Port());
    client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    h.WaitStarted();

    asio::io_context loop(1);
    asio::cancellation_signal stop;
    auto shut = asio::co_spawn(loop, srv.Server().Shutdown(c.deadline),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    asio::steady_timer later(loop, 100ms);
    if (c.callerCancels) {
      later.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
    }
    // Within half the deadline a cancelled shutdown would otherwise keep.
    loop.run_for(5s);
    ASSERT_EQ(shut.wait_for(0s), std::future_status::ready) << "the shutdown still runs";
    auto err = shut.get();
    EXPECT_EQ(err, c.want) << err.Message();
    EXPECT_TRUE(h.Cancelled());
    EXPECT_EQ(h.LateWrite(), "http: connection closed");
    bool closed = false;
    EXPECT_EQ(client.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(srv.Server().Serve(), ErrServerClosed);
  }
}

TEST(ServerShutdownTest, TakenOverConnectionsAreNotWaitedFor) {
  std::promise<void> taken;
  std::atomic<bool> ended{false};
  TestServer srv([&](ResponseWriter& w, Request&) -> Task<void> {
    auto conn = co_await w.Hijack();
    if (!conn) {
      co_return;
    }
    taken.set_value();
    std::string buf(16, '\0');
    while (true) {
      auto n = co_await (*conn)->Read(buf);
      if (!n || *n == 0) {
        break;
      }
    }
    ended = true;
  });
  RawClient c(srv.Port());
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  taken.get_future().wait();
  auto err = ShutdownNow(srv.Server(), 3s);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(ended.load());  // the tunnel is still up
  c.Close();
}

TEST(ServerShutdownTest, ShutdownBeforeServe) {
  FnHandler h([](ResponseWriter&, Request&) -> Task<void> { co_return; });
  ServerSettings s;
  s.addr = "127.0.0.1:0";
  Server server(s, h);
  EXPECT_FALSE(ShutdownNow(server, 0s));
  EXPECT_EQ(server.Serve(), ErrServerClosed);
}

TEST(ServerListenTest, AddressForms) {
  FnHandler h([](ResponseWriter& w, Request&) -> Task<void> { co_await w.Write(std::string_view("x")); });
  for (std::string addr : {":0", "127.0.0.1:0", "localhost:0", "[::1]:0"}) {
    ServerSettings s;
    s.addr = addr;
    s.threads = 1;
    Server server(s, h);
    auto err = server.Listen();
    if (err && addr == "[::1]:0") {
      continue;  // no IPv6 loopback here
    }
    ASSERT_FALSE(err) << addr << ": " << err.Message();
    EXPECT_NE(server.Port(), 0) << addr;
    if (addr != "[::1]:0") {
      ASSERT_FALSE(server.Serve()) << addr;
      EXPECT_EQ(server.Serve().Message(), "http: Serve called twice");
      RawClient c(server.Port());
      c.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(c.ReadAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << addr;
      EXPECT_FALSE(ShutdownNow(server, 5s)) << addr;
    }
  }
}

TEST(ServerListenTest, Errors) {
  FnHandler h([](ResponseWriter&, Request&) -> Task<void> { co_return; });
  ServerSettings s;
  s.addr = "127.0.0.1:0";
  Server first(s, h);
  ASSERT_FALSE(first.Listen());
  s.addr = "127.0.0.1:" + std::to_string(first.Port());
  Server second(s, h);
  EXPECT_EQ(second.Listen().Message(), "listen tcp " + s.addr + ": bind: address already in use");
  // Serve reports the same failure.
  Server third(s, h);
  EXPECT_EQ(third.Serve().Message(), "listen tcp " + s.addr + ": bind: address already in use");

  for (const char* addr : {"127.0.0.1", "[::1]", "a:b:80"}) {
    s.addr = addr;
    Server noPort(s, h);
    EXPECT_EQ(noPort.Listen().Message(),
              "listen tcp " + s.addr + ": address " + s.addr + ": missing port in address");
  }

  // A port the resolver would wrap or look up by name is refused before
  // anything is opened, as the command refuses it.
  for (const char* addr :
       {"127.0.0.1:65536", "127.0.0.1:65537", ":99999", "127.0.0.1:http", ":+80", "[::1]:65536"}) {
    s.addr = addr;
    Server badPort(s, h);
    const std::string port = s.addr.substr(s.addr.rfind(':') + 1);
    EXPECT_EQ(badPort.Listen().Message(), "listen tcp " + s.addr + ": invalid port \"" + port +
                                              "\" (want a decimal number from 0 to 65535)");
    EXPECT_EQ(badPort.Listen().Message(), platform::http::CheckListenPort(s.addr).Message());
  }
}

}  // namespace
