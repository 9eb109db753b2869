// The server against clients that try to make it hold memory or time: each
// bound, played with raw sockets and short settings, checked by the reply,
// the close and the bytes the connection held by its own accounting.

#include <poll.h>

#include <atomic>
#include <future>
#include <semaphore>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/http/wire/head_budget.hpp"
#include "support/net.hpp"
#include "tests/platform/http/server/server_test_util.hpp"

namespace {

using namespace httptest;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Far below what an unbounded buffer would reach under these floods.
constexpr std::size_t kHeldBound = 64 * 1024;

Task<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

void tight(platform::http::ServerSettings& s) {
  s.maxHeaderBytes = 8 * 1024;
  s.progressTimeout = 300ms;
}

// Sends until the peer stops taking bytes (it closed, or has not read for
// half a second) or the budget runs out; returns what was sent.
std::size_t flood(int fd, std::string_view unit, std::size_t budget) {
  std::size_t sent = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (sent < budget) {
    ssize_t n = ::send(fd, unit.data(), unit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      lastProgress = std::chrono::steady_clock::now();
      continue;
    }
    const auto quiet = std::chrono::steady_clock::now() - lastProgress;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && quiet < 500ms) {
      // Until the peer takes bytes again, or the rest of the half second.
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(
          &pfd, 1,
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(500ms - quiet).count()) + 1);
      continue;
    }
    break;
  }
  return sent;
}

// The status a proxy gives a body it could not read: 431 for a trailer
// section past the limit, 400 for other framing faults.
int statusFor(const platform::Error& err) {
  return platform::Is(err, platform::http::ErrBodyTrailer) ? 431 : 400;
}

TEST(ServerLimits, EndlessChunkLineOrTrailerIsRefusedWithBoundedMemory) {
  struct Case {
    const char* name;
    std::string start;  // the body's first bytes
    std::string unit;   // then repeated without end
    std::string status;
  } cases[] = {
      {"chunk line", "1;", "a", "400"},
      {"chunk extension value", "1;name=\"", "v", "400"},
      {"trailer field", "0\r\nX-A: ", "v", "431"},
      {"trailer lines", "0\r\n", "X-A: v\r\n", "431"},
  };
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& c : cases) {
    std::counting_semaphore<> handlerRuns(0);
    TestServer srv(
        [&](ResponseWriter& w, Request& r) -> Task<void> {
          handlerRuns.release();
          char buf[1024];
          for (;;) {
            auto n = co_await r.body->Read(buf);
            if (!n) {
              co_await platform::http::ReplyError(w, n.error().Message(), statusFor(n.error()));
              co_return;
            }
            if (*n == 0) {
              break;
            }
          }
          co_await w.Write("read it all");
        },
        tight);
    // With the head, the fault is found before the handler runs; arriving
    // later, by the handler's read. Either way the reply comes and the
    // connection closes while the flood goes on.
    for (bool withHead : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (withHead ? ", with the head" : ", after the head"));
      int fd = testsupport::Dial(srv.Port());
      ASSERT_GE(fd, 0);
      if (withHead) {
        std::string first = head + c.start;
        while (first.size() < 24 * 1024) {
          first += c.unit;
        }
        testsupport::SendAll(fd, first);
      } else {
        while (handlerRuns.try_acquire()) {
        }
        testsupport::SendAll(fd, head);
        ASSERT_TRUE(handlerRuns.try_acquire_for(5s)) << "the handler never ran";
        testsupport::SendAll(fd, c.start);
      }
      std::size_t sent = flood(fd, c.unit, 8 << 20);
      std::string resp = testsupport::ReadAll(fd);
      ::close(fd);
      ASSERT_GE(resp.size(), 12u) << "no reply after " << sent << " bytes";
      EXPECT_EQ(resp.substr(9, 3), c.status) << resp;
      EXPECT_LT(sent, std::size_t{8} << 20) << "the server kept reading";
    }
    EXPECT_LT(srv.Server().PeakConnectionBytes(), kHeldBound);
  }
}

// A client that pipelines without end behind a slow response, and reads
// none of the answers: the server reads ahead at most one buffer, not one
// more for every request it serves, and leaves the rest in the socket.
TEST(ServerLimits, PipelinedFloodDuringASlowResponseIsNotReadAhead) {
  TestServer srv(
      [](ResponseWriter& w, Request& r) -> Task<void> {
        if (r.path == "/slow") {
          co_await sleep(500ms);
        }
        co_await w.Write("answer");
      },
      tight);
  int fd = testsupport::Dial(srv.Port());
  ASSERT_GE(fd, 0);
  testsupport::SendAll(fd, "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  std::size_t sent = flood(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 32 << 20);
  // Well short of the budget: the socket buffers filled and the server stopped reading.
  EXPECT_LT(sent, std::size_t{32} << 20);
  std::string first = testsupport::ReadResponse(fd);
  ::close(fd);
  EXPECT_EQ(first.substr(9, 3), "200") << first;
  EXPECT_LT(srv.Server().PeakConnectionBytes(), kHeldBound);
}

TEST(ServerLimits, StalledBodyOrStalledReaderEndsTheExchange) {
  // A body that stops coming: the handler's read fails once nothing has
  // moved for the progress time, and the connection closes.
  {
    std::atomic<bool> failed{false};
    TestServer srv(
        [&](ResponseWriter& w, Request& r) -> Task<void> {
          char buf[64];
          for (;;) {
            auto n = co_await r.body->Read(buf);
            if (!n) {
              failed = true;
              co_return;
            }
            if (*n == 0) {
              break;
            }
          }
          co_await w.Write("done");
        },
        tight);
    int fd = testsupport::Dial(srv.Port());
    ASSERT_GE(fd, 0);
    testsupport::SendAll(fd, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789");
    auto start = std::chrono::steady_clock::now();
    std::string resp = testsupport::ReadAll(fd);  // until the server closes
    auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_TRUE(failed.load());
    EXPECT_LT(took, 5s) << "closed only by the test's own read time-out";
    EXPECT_EQ(resp.find("done"), std::string::npos);
  }
  // A client that stops reading a large response: the write fails once it
  // has waited the progress time, and the handler learns of it, as a time-out.
  {
    std::binary_semaphore writeFailed(0);
    std::string why;
    TestServer srv(
        [&](ResponseWriter& w, Request&) -> Task<void> {
          std::string block(64 * 1024, 'x');
          for (int i = 0; i < 4096; ++i) {
            if (auto err = co_await w.Write(block)) {
              why = err.Message();
              writeFailed.release();
              co_return;
            }
          }
        },
        tight);
    int fd = testsupport::Dial(srv.Port());
    ASSERT_GE(fd, 0);
    testsupport::SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(writeFailed.try_acquire_for(5s)) << "the write to a client that reads nothing never ended";
    EXPECT_EQ(why, "http: response write timed out");
    ::close(fd);
  }
}

// A request body that fails, however it fails, is answered by the handler
// (which a stalled body does not cancel: the fault is the client's) with
// "Connection: close", and the connection ends right after the reply. The
// idle time-out is long, so only the failure can have closed it.
TEST(ServerLimits, FailedBodyIsAnsweredWithCloseAndTheConnectionEnds) {
  struct Case {
    const char* name;
    std::string first;  // sent at once, head included
    std::string later;  // sent once the handler reads; empty: nothing more
    bool halfClose;     // the client then shuts its sending side
    int status;
  } cases[] = {
      {"stalled length body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789", "",
       false, 408},
      {"stalled chunked body", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "",
       false, 408},
      {"stalled before the body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", "", false, 408},
      {"malformed chunk after the head",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\nzz\r\n", false,
       400},
      {"body cut short", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789", "", true,
       400},
  };
  for (const auto& c : cases) {
    std::atomic<int> cancelled{-1};
    std::binary_semaphore reading(0);
    TestServer srv(
        [&](ResponseWriter& w, Request& r) -> Task<void> {
          reading.release();
          char buf[64];
          for (;;) {
            auto n = co_await r.body->Read(buf);
            if (!n) {
              cancelled = r.cancel->Cancelled() ? 1 : 0;
              const bool stalled = platform::Is(n.error(), platform::http::ErrBodyTimeout);
              co_await platform::http::ReplyError(w, stalled ? "stalled" : "failed", stalled ? 408 : 400);
              co_return;
            }
            if (*n == 0) {
              break;
            }
          }
          co_await w.Write("done");
        },
        [](platform::http::ServerSettings& s) {
          tight(s);
          s.idleTimeout = 30s;
        });
    RawClient client(srv.Port());
    client.Send(c.first);
    if (!c.later.empty()) {
      ASSERT_TRUE(reading.try_acquire_for(5s)) << c.name << ": the handler never ran";
      client.Send(c.later);
    }
    if (c.halfClose) {
      client.ShutdownWrite();
    }
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    std::string resp = client.ReadAll(&closed);
    auto took = std::chrono::steady_clock::now() - start;
    const std::string status = "HTTP/1.1 " + std::to_string(c.status) + " ";
    EXPECT_EQ(resp.rfind(status, 0), 0u) << c.name << ": " << resp;
    EXPECT_NE(resp.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << resp;
    EXPECT_EQ(Count(resp, "HTTP/1.1 "), 1) << c.name << ": " << resp;
    EXPECT_TRUE(closed) << c.name << ": the connection stayed open";
    EXPECT_LT(took, 3s) << c.name;
    EXPECT_EQ(cancelled.load(), 0) << c.name << ": the handler was cancelled";
  }
}

// What moves slowly but steadily is never cut, and an event stream whose
// source is quiet is not either: the deadline counts only a waiting write.
TEST(ServerLimits, SlowButSteadyTrafficAndQuietStreamsAreNotCut) {
  TestServer srv(
      [](ResponseWriter& w, Request& r) -> Task<void> {
        char buf[64];
        std::string body;
        for (;;) {
          auto n = co_await r.body->Read(buf);
          if (!n) {
            co_return;
          }
          if (*n == 0) {
            break;
          }
          body.append(buf, *n);
        }
        w.GetHeader().Set("Content-Type", "text/event-stream");
        co_await w.Write("data: " + body + "\n\n");
        co_await w.Flush();
        co_await sleep(800ms);  // quiet for longer than the progress time
        co_await w.Write("data: more\n\n");
      },
      tight);
  int fd = testsupport::Dial(srv.Port());
  ASSERT_GE(fd, 0);
  testsupport::SendAll(fd, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\nConnection: close\r\n\r\n");
  for (char ch : std::string("abcdefgh")) {
    std::this_thread::sleep_for(150ms);  // each byte well within the progress time, all of them past it
    testsupport::SendAll(fd, std::string(1, ch));
  }
  std::string resp = testsupport::ReadAll(fd);
  ::close(fd);
  EXPECT_NE(resp.find("data: abcdefgh"), std::string::npos) << resp;
  EXPECT_NE(resp.find("data: more"), std::string::npos) << resp;
}

// A response whose body comes in small pieces reaches the client piece by
// piece: the server holds back only what a flush has not asked for.
TEST(ServerLimits, FlushedPiecesAreNotHeldBack) {
  TestServer srv(
      [](ResponseWriter& w, Request&) -> Task<void> {
        w.GetHeader().Set("Content-Length", "20");
        for (int i = 0; i < 2; ++i) {
          co_await w.Write("0123456789");
          co_await w.Flush();
          co_await sleep(400ms);
        }
      },
      tight);
  int fd = testsupport::Dial(srv.Port());
  ASSERT_GE(fd, 0);
  testsupport::SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string head = testsupport::ReadHead(fd);
  std::string first = testsupport::ReadN(fd, 10);
  ::close(fd);
  EXPECT_EQ(head.substr(9, 3), "200");
  EXPECT_EQ(first, "0123456789");
}

// A body read the handler left running (it answered before the whole body
// came) is ended when the handler returns, before the connection reads
// again: at once and as cancelled, not by the read's deadline nor by the
// client's next bytes; the response is then finished.
TEST(ServerLimits, BodyReadLeftRunningIsCancelledWhenTheHandlerReturns) {
  std::promise<platform::Error> leftover;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) -> Task<void> {
        char first[16];
        auto n = co_await r.body->Read(first);  // the bytes that came with the head
        EXPECT_TRUE(n && *n == 10);
        // Reads on after the handler returns; it is queued before the
        // flush's write completes, and so waits on the socket by then.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [body = r.body, &leftover]() -> Task<void> {
              char buf[64];
              for (;;) {
                auto got = co_await body->Read(buf);
                if (!got || *got == 0) {
                  leftover.set_value(got ? platform::Error{} : got.error());
                  co_return;
                }
              }
            },
            asio::detached);
        co_await w.Write("early");
        co_await w.Flush();
      },
      [](platform::http::ServerSettings& s) {
        s.progressTimeout = 3s;
        s.idleTimeout = 30s;
      });
  RawClient client(srv.Port());
  client.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789");
  auto result = leftover.get_future();
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << "the read was left to its deadline";
  const platform::Error err = result.get();
  EXPECT_TRUE(err) << "the read ended as if the body were whole";
  EXPECT_FALSE(platform::Is(err, platform::http::ErrBodyTimeout)) << err.Message();
  const std::string resp = client.ReadUntil("0\r\n\r\n");
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 ", 0), 0u) << resp;
  EXPECT_NE(resp.find("early"), std::string::npos) << resp;
}

// A task the handler left running reads the body after the handler
// returned, while the connection skips the body's rest itself: the read is
// refused, never a second reader of the socket, and the next request on the
// connection is served whole.
TEST(ServerLimits, BodyReadStartedAfterTheHandlerIsRefused) {
  std::promise<platform::Result<std::size_t>> late;
  std::atomic<int> served{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) -> Task<void> {
        if (served.fetch_add(1) == 0) {
          asio::co_spawn(
              co_await asio::this_coro::executor,
              [body = r.body, &late]() -> Task<void> {
                co_await sleep(100ms);  // the connection is skipping the body by now
                char buf[64];
                late.set_value(co_await body->Read(buf));
              },
              asio::detached);
        }
        co_await w.Write(served.load() == 1 ? "one" : "two");
      },
      [](platform::http::ServerSettings& s) { s.idleTimeout = 30s; });
  RawClient client(srv.Port());
  client.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n01234");
  EXPECT_NE(client.ReadUntil("one").find("one"), std::string::npos);
  auto result = late.get_future();
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << "the late read waited on the socket";
  const auto got = result.get();
  EXPECT_FALSE(got) << "the late read was given " << (got ? *got : 0) << " bytes";
  client.Send("56789GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(client.ReadUntil("two").find("two"), std::string::npos);
}

// A long head grows the connection's read buffer past the room every
// connection keeps, and that growth is charged to the head budget. Once the
// head is taken the buffer shrinks back and the charge goes with it: the
// connection then serves short requests, or waits idle, holding nothing of
// the budget, and another client's long head fits beside it.
TEST(ServerLimits, LongHeadsChargeGoesWhenTheReadBufferShrinksBack) {
  constexpr std::size_t kMaxHead = 256 * 1024;
  // Room for one long head at a time, its read buffer and its kept head
  // together (about twice the head), but not for a second one beside the
  // charge of a buffer that was never given back.
  platform::http::HeadBudget budget(600 * 1024);
  TestServer srv([](ResponseWriter& w, Request&) -> Task<void> { co_await w.Write("ok"); },
                 [&budget](platform::http::ServerSettings& s) {
                   s.maxHeaderBytes = kMaxHead;
                   s.headBudget = &budget;
                   s.idleTimeout = 30s;
                 });
  const std::string longHead =
      "GET /long HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(240 * 1024, 'a') + "\r\n\r\n";
  const std::string shortHead = "GET /short HTTP/1.1\r\nHost: a\r\n\r\n";
  auto served = [](int fd, const std::string& head) {
    if (!testsupport::SendAll(fd, head)) {
      return std::string("send failed");
    }
    return testsupport::ReadResponse(fd).substr(0, 12);
  };

  const int first = testsupport::Dial(srv.Port());
  ASSERT_GE(first, 0);
  EXPECT_EQ(served(first, longHead), "HTTP/1.1 200");
  // A short head read means the long one's exchange has ended: its kept
  // head is given back by then as well.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(served(first, shortHead), "HTTP/1.1 200");
    EXPECT_EQ(budget.Held(), 0u) << "after short request " << i;
  }
  // The first connection stays open, idle.
  const int second = testsupport::Dial(srv.Port());
  ASSERT_GE(second, 0);
  EXPECT_EQ(served(second, longHead), "HTTP/1.1 200") << "held: " << budget.Held();
  EXPECT_EQ(served(first, shortHead), "HTTP/1.1 200");
  ::close(second);
  ::close(first);
}

// Per field "a:b" CR LF: 5 bytes of head in the read buffer and in the
// request's copy, 32 of the request's field views, 16 of the parser's index.
// 50 000 of them hold some 2.1 MiB without the index and 2.9 MiB with it.
constexpr std::size_t kManyFields = 50000;
constexpr std::size_t kManyFieldsBudget = 2600 * 1024;

// A head of many tiny fields costs the parser an index entry per field
// while it is read, beside the head's bytes and its fields in the request:
// that index counts against the head budget too. A client that sends such a
// head in pieces is refused once the three together would pass the budget,
// where the head and its fields alone would fit; a head half as long fits.
TEST(ServerLimits, ManyFieldsIndexIsChargedWhileTheHeadIsRead) {
  platform::http::HeadBudget budget(kManyFieldsBudget);
  TestServer srv([](ResponseWriter& w, Request&) -> Task<void> { co_await w.Write("ok"); },
                 [&budget](platform::http::ServerSettings& s) {
                   s.maxHeaderBytes = 1 << 20;
                   s.headBudget = &budget;
                 });
  auto headOf = [](std::size_t fields) {
    std::string h = "GET / HTTP/1.1\r\nHost: a\r\n";
    for (std::size_t i = 0; i < fields; ++i) {
      h += "a:b\r\n";
    }
    return h + "\r\n";
  };
  for (const auto& [fields, want] :
       {std::pair{kManyFields / 2, "HTTP/1.1 200"}, {kManyFields, "HTTP/1.1 503"}}) {
    SCOPED_TRACE(fields);
    const int fd = testsupport::Dial(srv.Port());
    ASSERT_GE(fd, 0);
    const std::string head = headOf(fields);
    // In pieces, so that the head is read once it has come whole.
    for (std::size_t at = 0; at < head.size(); at += 64 * 1024) {
      ASSERT_TRUE(testsupport::SendAll(fd, head.substr(at, 64 * 1024)));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(testsupport::ReadResponse(fd).substr(0, 12), want);
    ::close(fd);
  }
}

}  // namespace
