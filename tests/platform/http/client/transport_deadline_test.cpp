// The request write's progress deadline: an upstream that stops taking the
// request ends the exchange, one that takes it slowly but steadily does not,
// and a client that sends its body slowly is not counted against the upstream.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/http/client/transport.hpp"
#include "tests/platform/http/client/transport_upstream.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::ErrWriteTimeout;
using platform::http::Header;
using platform::http::OutboundRequest;
using platform::http::Transport;
using platform::http::TransportSettings;
using transporttest::Fetch;
using transporttest::Got;
using transporttest::RunClient;
using transporttest::Upstream;
using Clock = std::chrono::steady_clock;

// A request body of n bytes of 'x', handed out as fast as it is asked for,
// or with a pause before each piece of at most pieceBytes.
class GeneratedBody : public platform::http::Body {
 public:
  explicit GeneratedBody(std::uint64_t n, std::chrono::milliseconds pause = 0ms, std::size_t pieceBytes = 0)
      : left_(n), pause_(pause), pieceBytes_(pieceBytes) {}
  platform::http::Task<platform::Result<std::size_t>> Read(std::span<char> buf) override {
    if (left_ == 0) {
      co_return 0;
    }
    if (pause_ > 0ms) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, pause_);
      auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        co_return platform::Fail(platform::Error::New("read cancelled"));
      }
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf.size()));
    if (pieceBytes_ > 0) {
      n = std::min(n, pieceBytes_);
    }
    std::memset(buf.data(), 'x', n);
    left_ -= n;
    co_return n;
  }
  const Header& Trailer() const override { return trailer_; }

 private:
  std::uint64_t left_;
  std::chrono::milliseconds pause_;
  std::size_t pieceBytes_;
  Header trailer_;
};

OutboundRequest postRequest(std::uint16_t port, platform::http::Body& body, std::uint64_t length) {
  OutboundRequest req;
  req.port = port;
  req.method = "POST";
  req.target = "/upload";
  req.host = "example.com";
  req.body = &body;
  req.contentLength = length;
  return req;
}

// The exchange through t and how long it took; ran says whether the client's
// event loop finished it.
struct Timed {
  bool ran = false;
  Got got;
  Clock::duration took{};
};
Timed timedFetch(Transport& t, OutboundRequest& req) {
  Timed r;
  r.ran = RunClient([&]() -> boost::asio::awaitable<void> {
    const auto start = Clock::now();
    r.got = co_await Fetch(t, req);
    r.took = Clock::now() - start;
  });
  return r;
}

// Far more than the kernel buffers between the transport and an upstream
// that never reads can hold.
constexpr std::uint64_t kLargeBody = std::uint64_t{256} << 20;

// The upstream takes the head and then nothing: whether it has answered by
// then or not, the exchange ends once the deadline passes, with the time-out
// as its cause, and the upstream sees the connection closed.
TEST(TransportWriteDeadline, UpstreamThatStopsReading) {
  struct Case {
    std::string name;
    std::string answer;  // written after the head; empty: none
    bool bodiless;       // a request without a body, whose head alone is too large to be taken
  };
  const std::vector<Case> cases = {
      {"no response yet", "", false},
      {"the response under way", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       false},
      {"a head that is never taken", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> sawClose{false};
    Upstream up([&](int fd) {
      char b[512];
      // Takes the first bytes of the head only, answers, and stops reading.
      if (::recv(fd, b, sizeof b, 0) <= 0) {
        return;
      }
      if (!c.answer.empty()) {
        testsupport::SendAll(fd, c.answer);
      }
      released.wait_for(10s);
      // Drains what is queued: the transport's close comes after it.
      for (;;) {
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) {
          sawClose = n == 0 || errno == ECONNRESET;
          return;
        }
      }
    });
    TransportSettings s;
    s.writeProgressTimeout = 300ms;
    s.responseHeaderTimeout = 60s;  // only the write's deadline can end it
    Transport t(s);
    GeneratedBody body(kLargeBody);
    auto req = postRequest(up.Port(), body, kLargeBody);
    if (c.bodiless) {
      req.method = "GET";
      req.body = nullptr;
      req.contentLength.reset();
      req.header.Add("X-Large", std::string(std::size_t{64} << 20, 'h'));
    }
    const Timed fetched = timedFetch(t, req);
    ASSERT_TRUE(fetched.ran);
    const Got& g = fetched.got;
    const Clock::duration took = fetched.took;
    release.set_value();
    up.Wait();
    if (c.answer.empty()) {
      ASSERT_TRUE(g.err);
      EXPECT_TRUE(platform::Is(g.err, ErrWriteTimeout)) << g.err.Message();
    } else {
      ASSERT_FALSE(g.err) << g.err.Message();
      EXPECT_EQ(g.status, 200);
      EXPECT_EQ(g.body, "hello");
      ASSERT_TRUE(g.bodyErr);
      EXPECT_TRUE(platform::Is(g.bodyErr, ErrWriteTimeout)) << g.bodyErr.Message();
    }
    EXPECT_EQ(ErrWriteTimeout.Message(), "http: timeout writing request to upstream");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(sawClose);
    EXPECT_EQ(up.Accepted(), 1);  // not sent again
  }
}

// An upstream that takes a few KiB at a time, never pausing as long as the
// deadline, is served for as long as it needs: the deadline counts from the
// last step the upstream took, not from the start of the body. A client
// whose body comes in slowly is not held against the upstream either: no
// deadline runs while the transport waits for the next piece.
TEST(TransportWriteDeadline, SlowButSteadyIsNeverCut) {
  struct Case {
    std::string name;
    std::uint64_t bodyBytes;
    std::chrono::milliseconds clientPause;  // before each piece of the body
    std::size_t clientPiece;
    std::chrono::milliseconds upstreamPause;  // between its reads of readBytes
    std::size_t readBytes;
  };
  const std::vector<Case> cases = {
      {"slow upstream", std::uint64_t{16} << 20, 0ms, 0, 5ms, 65536},
      // Slower than the socket is told writable again: the steps it takes
      // come a deadline apart or more, its acknowledgements do not.
      {"slower upstream", std::uint64_t{4} << 20, 0ms, 0, 25ms, 65536},
      {"slow client", 4, 300ms, 1, 0ms, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A slow upstream's pace is its own only while the machine lets its
    // thread run: a run in which it went a whole deadline without a read
    // proves nothing (the cut was right then), and is run again.
    for (int run = 1;; ++run) {
      std::atomic<std::uint64_t> got{0};
      std::atomic<Clock::rep> longestGap{0};
      Upstream up([&](int fd) {
        std::string head = testsupport::ReadHead(fd);
        std::vector<char> b(c.readBytes);
        auto last = Clock::now();
        while (got < c.bodyBytes) {
          std::this_thread::sleep_for(c.upstreamPause);
          ssize_t n = ::recv(fd, b.data(), b.size(), 0);
          const auto now = Clock::now();
          longestGap = std::max(longestGap.load(), (now - last).count());
          last = now;
          if (n <= 0) {
            return;
          }
          got += static_cast<std::uint64_t>(n);
        }
        testsupport::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      });
      TransportSettings s;
      s.writeProgressTimeout = 200ms;
      Transport t(s);
      GeneratedBody body(c.bodyBytes, c.clientPause, c.clientPiece);
      auto req = postRequest(up.Port(), body, c.bodyBytes);
      const Timed fetched = timedFetch(t, req);
      ASSERT_TRUE(fetched.ran);
      const Got& g = fetched.got;
      const Clock::duration took = fetched.took;
      up.Wait();
      const bool stalled =
          c.upstreamPause > 0ms && Clock::duration(longestGap.load()) >= s.writeProgressTimeout;
      if (g.err && stalled && run < 3) {
        continue;
      }
      ASSERT_FALSE(g.err)
          << g.err.Message() << " (longest gap between the upstream's reads: "
          << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(longestGap.load())).count()
          << " ms, run " << run << ")";
      EXPECT_FALSE(g.bodyErr) << g.bodyErr.Message();
      EXPECT_EQ(g.body, "ok");
      EXPECT_EQ(got, c.bodyBytes);
      // Long enough that a deadline counted from the start would have ended it.
      EXPECT_GE(took, 800ms);
      break;
    }
  }
}

}  // namespace
