// The memory heads and trailers hold: what one head costs, and the budget
// for all of them, against raw-socket clients and raw upstreams that send
// heads of many tiny fields. Every figure is the agent's own accounting
// (HeadBudget::Held), read while the head is held and after it is gone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <semaphore>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/http/client/transport.hpp"
#include "internal/platform/http/wire/head_budget.hpp"
#include "internal/platform/log/log.hpp"
#include "support/net.hpp"
#include "tests/platform/http/client/transport_upstream.hpp"
#include "tests/platform/http/server/server_test_util.hpp"

namespace {

using namespace httptest;
using namespace std::chrono_literals;
using platform::http::HeadBudget;
using platform::http::Header;
using platform::http::Transport;
using platform::http::TransportSettings;
using transporttest::GetRequest;
using transporttest::Got;
using transporttest::Peer;
using transporttest::Upstream;

// Whether every field of h is a view into the head's bytes as they came.
bool fieldsInReceived(const Header& h) {
  const auto r = h.Received();
  auto in = [&](std::string_view s) {
    return s.data() >= r.data() && s.data() + s.size() <= r.data() + r.size();
  };
  return std::all_of(h.begin(), h.end(), [&](const Header::Field& f) { return in(f.name) && in(f.value); });
}

// What a held head may cost past its own bytes: one field slot for each
// field and the few the proxy adds, and a read buffer's worth besides.
std::size_t allowance(std::size_t fields) { return (fields + 16) * sizeof(Header::Field) + 32 * 1024; }

// A head of n fields "a:b", after the given start line.
std::string tinyFields(std::string_view startLine, std::size_t n) {
  std::string h(startLine);
  h += "\r\nHost: a\r\n";
  h.reserve(h.size() + n * 5 + 2);
  for (std::size_t i = 0; i < n; ++i) {
    h += "a:b\r\n";
  }
  return h + "\r\n";
}

// Waits up to 3 s for the budget to hold nothing.
std::size_t heldOnceSettled(const HeadBudget& b) {
  for (int i = 0; i < 300 && b.Held() != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return b.Held();
}

// The log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    old_ = platform::log::SetOutput(fds_[1]);
  }
  ~LogCapture() {
    platform::log::SetOutput(old_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string Text() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) {
        return text_;
      }
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fds_[2] = {-1, -1};
  int old_ = 2;
  std::string text_;
};

// Sends data from a thread of its own (the server may stop reading and
// close before it is all sent) while this thread reads the reply; closed
// tells whether the server closed the connection (not the read time-out).
std::string sendAndRead(std::uint16_t port, const std::string& data, bool* closed = nullptr) {
  int fd = testsupport::Dial(port);
  EXPECT_GE(fd, 0);
  std::thread sender([&] { testsupport::SendAll(fd, data); });
  std::string resp = testsupport::ReadAll(fd);
  if (closed != nullptr) {
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    *closed = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return resp;
}

TEST(HeadBudget, TakesUpToItsLimitAndGrowsPastItOnlyWhenForced) {
  HeadBudget b(100);
  EXPECT_TRUE(b.TryTake(60));
  EXPECT_FALSE(b.TryTake(41));
  EXPECT_TRUE(b.TryTake(40));
  EXPECT_FALSE(b.TryTake(1));
  b.Take(10);  // the growth of a head already held
  EXPECT_EQ(b.Held(), 110u);
  EXPECT_FALSE(b.TryTake(0 + 1));
  b.Give(110);
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_TRUE(b.ShouldLogRefusal());
  EXPECT_FALSE(b.ShouldLogRefusal()) << "twice within a second";
}

// A header that counts against a budget gives everything back however it
// ends, copies count again, and TryAdd stops at the limit.
TEST(HeadBudget, HeaderCountsWhatItHoldsPastItsFirstBlock) {
  HeadBudget b(1 << 20);
  {
    Header h;
    h.CountAgainst(&b);
    h.Add("A", "1");
    EXPECT_EQ(b.Held(), 0u) << "a usual header fits its first block";
    for (int i = 0; i < 1000; ++i) {
      h.Add("Name", std::string(100, 'v'));
    }
    EXPECT_GE(b.Held(), 1000u * 104);
    EXPECT_LE(b.Held(), 1000u * (104 + sizeof(Header::Field)) * 3 / 2 + 64 * 1024);
    Header copy = h;
    EXPECT_EQ(copy.size(), h.size());
    EXPECT_GE(b.Held(), 2u * 1000 * 104);
    Header moved = std::move(copy);
    EXPECT_EQ(b.Held(), h.CountedBytes() + moved.CountedBytes());
  }
  EXPECT_EQ(b.Held(), 0u);
  Header h;
  h.CountAgainst(&b);
  int added = 0;
  while (h.TryAdd("Name", std::string(1000, 'v'))) {
    ++added;
  }
  EXPECT_GT(added, 900);
  EXPECT_LE(b.Held(), b.Limit());
  EXPECT_EQ(h.size(), static_cast<std::size_t>(added));
  h.clear();
  EXPECT_EQ(b.Held(), 0u);
}

// A received head is held as its bytes plus one slot per field, whatever the
// shape of its fields; a 1 MiB head is served in any number of fields.
TEST(HeadMemory, RequestHeadCostsItsSizeAndOneSlotPerField) {
  HeadBudget budget(256 << 20);
  struct Case {
    const char* name;
    std::string head;
    std::size_t fields;
  } cases[] = {
      {"200000 tiny fields", tinyFields("GET / HTTP/1.1", 200000), 200001},
      {"one field of 1000000 bytes",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1000000, 'v') + "\r\n\r\n", 2},
      {"1000 fields of 1000 bytes", "", 1001},
  };
  for (int i = 0; i < 1000; ++i) {
    cases[2].head += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  }
  cases[2].head = "GET / HTTP/1.1\r\nHost: a\r\n" + cases[2].head + "\r\n";
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> fields{0};
  std::atomic<bool> kept{false};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) -> Task<void> {
        held = budget.Held();
        fields = r.header.size();
        kept = r.header.Received().starts_with("GET / HTTP/1.1\r\n") &&
               r.header.Received().ends_with("\r\n\r\n") && fieldsInReceived(r.header);
        co_await w.Write("ok");
      },
      [&](platform::http::ServerSettings& s) { s.headBudget = &budget; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string resp =
        sendAndRead(srv.Port(), c.head.substr(0, c.head.size() - 2) + "Connection: close\r\n\r\n");
    ASSERT_GE(resp.size(), 12u);
    EXPECT_EQ(resp.substr(9, 3), "200");
    EXPECT_EQ(fields.load(), c.fields + 1);
    EXPECT_TRUE(kept.load()) << "the head's bytes as they came";
    EXPECT_GE(held.load(), c.head.size());
    EXPECT_LE(held.load(), c.head.size() + allowance(c.fields)) << "held " << held.load();
    EXPECT_EQ(heldOnceSettled(budget), 0u);
  }
}

// Heads that cannot be held within the budget are refused with 503 and a
// close, logged once a second at most; the exchange already holding the
// budget, and small requests, go on being served.
TEST(HeadMemory, RequestHeadPastTheBudgetGets503AndTheRestIsServed) {
  HeadBudget budget(1 << 20);
  LogCapture log;
  std::promise<void> holding;
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer srv(
      [&](ResponseWriter& w, Request& r) -> Task<void> {
        if (r.path == "/hold") {
          holding.set_value();
          while (released.wait_for(0s) != std::future_status::ready) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
            t.expires_after(5ms);
            co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          }
        }
        co_await w.Write("served " + r.path);
      },
      [&](platform::http::ServerSettings& s) { s.headBudget = &budget; });

  // 400 000 bytes held by an exchange under way.
  int holder = testsupport::Dial(srv.Port());
  ASSERT_GE(holder, 0);
  testsupport::SendAll(holder,
                       "GET /hold HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(400000, 'v') + "\r\n\r\n");
  ASSERT_EQ(holding.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(budget.Held(), 400000u);

  // More that the rest of the budget cannot hold: a head within the size
  // limit that the read buffer cannot grow for (refused before it is read
  // whole, not at the limit with 431), one whose copy cannot be had once it
  // has been read, and many tiny fields (refused when whole, as the field
  // slots cannot be had).
  const std::string refused[] = {
      "GET /long HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1000000, 'v'),
      "GET /copy HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(300000, 'v') + "\r\n\r\n",
      tinyFields("GET /tiny HTTP/1.1", 20000),
  };
  for (const auto& head : refused) {
    bool closed = false;
    std::string resp = sendAndRead(srv.Port(), head, &closed);
    EXPECT_TRUE(closed) << "the connection stays open";
    ASSERT_GE(resp.size(), 12u) << "no reply";
    EXPECT_EQ(resp.substr(9, 3), "503") << resp;
    EXPECT_TRUE(testsupport::HasField(resp, "Connection"));
    EXPECT_EQ(testsupport::FieldOf(resp, "Connection"), "close");
  }
  // A usual request is not counted, and is served.
  std::string small =
      testsupport::RoundTripRaw(srv.Port(), "GET /small HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(small.find("served /small"), std::string::npos) << small;

  release.set_value();
  std::string held = testsupport::ReadResponse(holder);
  ::close(holder);
  EXPECT_NE(held.find("served /hold"), std::string::npos) << "the exchange under way was harmed";
  EXPECT_EQ(heldOnceSettled(budget), 0u);

  const std::string lines = log.Text();
  EXPECT_EQ(Count(lines, "refused: heads held reach the limit of 1048576 bytes"), 1) << lines;
}

// A request trailer section is held within the same budget.
TEST(HeadMemory, RequestTrailerPastTheBudgetIsRefused) {
  HeadBudget budget(256 * 1024);
  std::counting_semaphore<> handlerRuns(0);
  TestServer srv(
      [&](ResponseWriter& w, Request& r) -> Task<void> {
        handlerRuns.release();
        char buf[4096];
        for (;;) {
          auto n = co_await r.body->Read(buf);
          if (!n) {
            int status = platform::Is(n.error(), platform::http::ErrBodyTrailer) ? 431 : 400;
            co_await platform::http::ReplyError(w, n.error().Message(), status);
            co_return;
          }
          if (*n == 0) {
            break;
          }
        }
        co_await w.Write("read it all");
      },
      [&](platform::http::ServerSettings& s) { s.headBudget = &budget; });
  std::string body = "5\r\nhello\r\n0\r\n";
  for (int i = 0; i < 100000; ++i) {
    body += "a:b\r\n";
  }
  body += "\r\n";
  std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // With the head (checked before the handler runs) and after it (read by the handler).
  for (bool withHead : {true, false}) {
    SCOPED_TRACE(withHead ? "with the head" : "after the head");
    while (handlerRuns.try_acquire()) {
    }
    int fd = testsupport::Dial(srv.Port());
    ASSERT_GE(fd, 0);
    std::thread sender([&] {
      if (withHead) {
        testsupport::SendAll(fd, head + body);
      } else {
        testsupport::SendAll(fd, head);
        EXPECT_TRUE(handlerRuns.try_acquire_for(5s)) << "the handler never ran";
        testsupport::SendAll(fd, body);
      }
    });
    std::string resp = testsupport::ReadAll(fd);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    ASSERT_GE(resp.size(), 12u);
    EXPECT_EQ(resp.substr(9, 3), "431") << resp;
    EXPECT_EQ(heldOnceSettled(budget), 0u);
  }
}

// An upstream's response head or trailer that the budget cannot hold fails
// the exchange (the proxy answers 502); one within it is read whole, and
// held as its size plus a slot per field.
TEST(HeadMemory, ResponseHeadOrTrailerPastTheBudgetFails) {
  HeadBudget budget(2 << 20);
  std::string tiny = tinyFields("HTTP/1.1 200 OK", 100000);
  tiny.insert(tiny.size() - 2, "Content-Length: 2\r\n");
  // Its header alone (1.4 MB) would fit beside its read buffer; with the
  // parser's index of its fields, made at the same time, it does not.
  std::string indexed = tinyFields("HTTP/1.1 200 OK", 38000);
  indexed.insert(indexed.size() - 2, "Content-Length: 2\r\n");
  std::string trailer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  for (int i = 0; i < 200000; ++i) {
    trailer += "a:b\r\n";
  }
  trailer += "\r\n";
  const std::string fits =
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(600000, 'v') + "\r\nContent-Length: 2\r\n\r\n";
  struct Case {
    const char* name;
    std::string response;
    std::string err;
    std::string bodyErr;
  } cases[] = {
      {"head of tiny fields", tiny + "ok",
       "http: upstream response head refused: heads held reach the limit of 2097152 bytes", ""},
      {"head whose field index cannot be had", indexed + "ok",
       "http: upstream response head refused: heads held reach the limit of 2097152 bytes", ""},
      {"trailer of tiny fields", trailer, "", "http: malformed response body: trailer section too large"},
      {"long head within the budget", fits + "ok", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream up([&](Peer& p) {
      p.ReadRequest();
      p.Write(c.response);
      p.ReadSome(2s);
    });
    TransportSettings s;
    s.headBudget = &budget;
    Transport t(s);
    auto req = GetRequest(up.Port());
    std::size_t heldWithResponse = 0;
    Got g;
    ASSERT_TRUE(transporttest::RunClient([&]() -> boost::asio::awaitable<void> {
      auto r = co_await t.RoundTrip(req);
      if (!r) {
        g.err = r.error();
        co_return;
      }
      heldWithResponse = budget.Held();
      EXPECT_TRUE(fieldsInReceived((*r)->header)) << "the fields point into the head's bytes as they came";
      std::vector<char> buf(4096);
      for (;;) {
        auto n = co_await (*r)->GetBody().Read(buf);
        if (!n) {
          g.bodyErr = n.error();
          break;
        }
        if (*n == 0) {
          break;
        }
        g.body.append(buf.data(), *n);
      }
    }));
    EXPECT_EQ(g.err ? g.err.Message() : "", c.err);
    EXPECT_EQ(g.bodyErr ? g.bodyErr.Message() : "", c.bodyErr);
    if (c.err.empty() && c.bodyErr.empty()) {
      EXPECT_EQ(g.body, "ok");
      EXPECT_GE(heldWithResponse, fits.size());
      EXPECT_LE(heldWithResponse, fits.size() + allowance(3)) << "held " << heldWithResponse;
    }
    EXPECT_EQ(heldOnceSettled(budget), 0u);
  }
}

// Waits up to 3 s for the budget to hold at least n bytes; what it holds then.
std::size_t heldOnceReaching(const HeadBudget& b, std::size_t n) {
  for (int i = 0; i < 300 && b.Held() < n; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return b.Held();
}

// A long head written to a peer that reads nothing counts against the
// budget until the exchange ends: the request head the transport writes to
// an upstream, and the response head the server writes to a client. Heads
// of a million tiny fields (5 MB, more than the kernel's send buffer takes
// from a peer with a small receive window), whose copies would otherwise be
// held beside the budget, one per stalled exchange.
TEST(HeadMemory, HeadWrittenToAPeerThatDoesNotReadCountsUntilTheExchangeEnds) {
  constexpr std::size_t kFields = 1000000;
  constexpr std::size_t kCopy = kFields * 5;
  {
    SCOPED_TRACE("request head to an upstream");
    HeadBudget budget(64 << 20);
    std::atomic<std::size_t> heldUnread{0};
    Upstream up([&](Peer& p) {
      heldUnread = heldOnceReaching(budget, kCopy);
      p.ReadRequest();
      p.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    TransportSettings s;
    s.headBudget = &budget;
    Transport t(s);
    auto req = GetRequest(up.Port());
    for (std::size_t i = 0; i < kFields; ++i) {
      req.header.Add("a", "b");
    }
    ASSERT_EQ(budget.Held(), 0u) << "the header the request is written from counts against none";
    Got g;
    ASSERT_TRUE(transporttest::RunClient(
        [&]() -> boost::asio::awaitable<void> { g = co_await transporttest::Fetch(t, req); }));
    EXPECT_FALSE(g.err) << g.err.Message();
    EXPECT_EQ(g.body, "ok");
    EXPECT_GE(heldUnread.load(), kCopy) << "the copy the upstream had not read was held outside the budget";
    EXPECT_LE(heldUnread.load(), 2 * kCopy + allowance(0));
    EXPECT_EQ(heldOnceSettled(budget), 0u);
  }
  {
    SCOPED_TRACE("response head to a client");
    HeadBudget budget(64 << 20);
    TestServer srv(
        [&](ResponseWriter& w, Request&) -> Task<void> {
          for (std::size_t i = 0; i < kFields; ++i) {
            w.GetHeader().Add("a", "b");
          }
          co_await w.Write(std::string_view("ok"));
        },
        [&](platform::http::ServerSettings& s) { s.headBudget = &budget; });
    // A client with a small receive window, so that the head stays with the server.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int window = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(srv.Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    testsupport::SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::size_t heldUnread = heldOnceReaching(budget, kCopy);
    std::string resp = testsupport::ReadAll(fd);
    ::close(fd);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200")) << resp.substr(0, 64);
    EXPECT_TRUE(resp.ends_with("\r\n\r\nok")) << "the whole head and the body";
    EXPECT_GE(heldUnread, kCopy) << "the head the client had not read was held outside the budget";
    EXPECT_EQ(heldOnceSettled(budget), 0u);
  }
}

}  // namespace
