/*
 * Checks how the HTTP server stops and how it opens its listening address, by driving a real
 * server over loopback sockets. The shutdown tests park a handler, learn through a promise that it
 * is running, then call Shutdown with a context and look at three things: its error, what the
 * client socket sees and what Serve returned. The listen tests build a Server directly and compare
 * Listen and Serve on good and bad addresses. Promises and flags the handlers capture are declared
 * before the server, so they outlive it.
 */
#include <atomic>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/platform/http/server_test_util.hpp"

namespace {

using namespace httptest;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using platform::Context;
using platform::http::ErrServerClosed;
using platform::http::Server;
using platform::http::ServerSettings;

TEST(ServerShutdownTest, ActiveRequestCompletesIdleConnectionsClose) {
  std::promise<void> started;
  TestServer srv([&](ResponseWriter& w, Request&) -> Task<void> {
    // A promise can be set only once, so this handler allows a single request per server.
    started.set_value();
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(300ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await w.Write(std::string_view("done"));
  });
  RawClient idle(srv.port());
  RawClient active(srv.port());
  active.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  started.get_future().wait();

  // Shutdown blocks while the request runs, so it gets its own thread and this one can watch both
  // sockets meanwhile.
  auto shut = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 5s);
    auto err = srv.server().Shutdown(ctx);
    cancel();
    return err;
  });
  bool closed = false;
  // This connection never sent a request, so it must be closed without a single byte of response.
  EXPECT_EQ(idle.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  auto resp = active.ReadAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
  // The body has to follow the blank line directly; chunked framing would put "4\r\n" before
  // "done" and fail here.
  EXPECT_NE(resp.find("\r\n\r\ndone"), std::string::npos);
  auto err = shut.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(srv.Join(), ErrServerClosed);

  // No longer accepting.
  EXPECT_FALSE(CanConnect(srv.port()));
}

TEST(ServerShutdownTest, DeadlinePassesAndRequestIsCancelled) {
  std::promise<void> started;
  std::promise<bool> cancelled;
  TestServer srv([&](ResponseWriter&, Request& r) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(10s);
    // Cancelling the request cancels the timer, which ends the wait below early. Subscribing
    // before started is set ensures the shutdown cannot begin before the callback is in place.
    auto id = r.cancel->Subscribe([&] { t.cancel(); });
    started.set_value();
    // as_tuple returns the timer's cancellation as a value instead of throwing, so the lines after
    // the wait still run.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    // The callback refers to the local timer, so it is removed before the timer goes away.
    r.cancel->Unsubscribe(id);
    cancelled.set_value(r.cancel->Cancelled());
  });
  RawClient c(srv.port());
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  started.get_future().wait();
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 100ms);
  auto err = srv.server().Shutdown(ctx);
  cancel();
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  auto f = cancelled.get_future();
  // Three seconds is well under the handler's 10 s timer, so a result in time means cancellation
  // ended the wait.
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(srv.Join(), ErrServerClosed);
}

TEST(ServerShutdownTest, TakenOverConnectionsAreNotWaitedFor) {
  std::promise<void> taken;
  std::atomic<bool> ended{false};
  TestServer srv([&](ResponseWriter& w, Request&) -> Task<void> {
    auto conn = co_await w.Hijack();
    if (!conn) co_return;
    taken.set_value();
    std::string buf(16, '\0');
    // Reads and discards until an error or a zero-length read, so ended stays false while the
    // client keeps its socket open.
    while (true) {
      auto n = co_await (*conn)->Read(buf);
      if (!n || *n == 0) break;
    }
    ended = true;
  });
  RawClient c(srv.port());
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  taken.get_future().wait();
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 3s);
  auto err = srv.server().Shutdown(ctx);
  cancel();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(ended.load());  // the tunnel is still up
  c.Close();
}

TEST(ServerShutdownTest, ShutdownBeforeServe) {
  FnHandler h([](ResponseWriter&, Request&) -> Task<void> { co_return; });
  ServerSettings s;
  s.addr = "127.0.0.1:0";
  Server server(s, h);
  EXPECT_FALSE(server.Shutdown(Context::Background()));
  // Serve runs on the test's own thread, so it must return at once after the earlier Shutdown or
  // the test would hang.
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
    if (err && addr == "[::1]:0") continue;  // no IPv6 loopback here
    ASSERT_FALSE(err) << addr << ": " << err.Message();
    EXPECT_NE(server.Port(), 0) << addr;
    if (addr != "[::1]:0") {
      std::thread t([&] { server.Serve(); });
      RawClient c(server.Port());
      c.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      // "Connection: close" makes the server end the connection after the response, which is what
      // lets ReadAll return.
      EXPECT_EQ(c.ReadAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << addr;
      server.Shutdown(Context::Background());
      t.join();
    }
  }
}

TEST(ServerListenTest, Errors) {
  FnHandler h([](ResponseWriter&, Request&) -> Task<void> { co_return; });
  ServerSettings s;
  s.addr = "127.0.0.1:0";
  Server first(s, h);
  ASSERT_FALSE(first.Listen());
  // Reuses the port that first holds; first stays in scope, so both later binds collide with it.
  s.addr = "127.0.0.1:" + std::to_string(first.Port());
  Server second(s, h);
  EXPECT_EQ(second.Listen().Message(), "listen tcp " + s.addr + ": bind: address already in use");
  // Serve reports the same failure.
  Server third(s, h);
  EXPECT_EQ(third.Serve().Message(), "listen tcp " + s.addr + ": bind: address already in use");

  s.addr = "127.0.0.1";
  Server noPort(s, h);
  // Only the presence of an error is checked, not its wording.
  EXPECT_FALSE(noPort.Listen().Message().empty());
}

}  // namespace
