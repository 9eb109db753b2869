// The proxy behind a real server against clients whose request body fails:
// the fault is the client's, in the reply, the close and the log line.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/context/context.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/reverseproxy/adapter/http/proxy.hpp"
#include "support/net.hpp"
#include "support/support.hpp"
#include "tests/platform/http/server/server_test_util.hpp"

namespace reverseproxy::adapter::http {
namespace {

using namespace std::chrono_literals;

struct OneRoute : ports::RouteReader {
  std::uint16_t port = 0;
  platform::Result<std::vector<ports::Route>> List(const platform::Context&) override {
    return std::vector<ports::Route>{{"a.example", port}};
  }
};

// Log lines go to a file of the test's own while it lives.
class CapturedLog {
 public:
  CapturedLog() : fd_(::open(dir_.File("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)) {
    previous_ = platform::log::SetOutput(fd_);
  }
  ~CapturedLog() {
    platform::log::SetOutput(previous_);
    ::close(fd_);
  }
  std::string Text() const { return testsupport::ReadFile(dir_.File("log")); }

 private:
  testsupport::TempDir dir_;
  int fd_;
  int previous_ = 2;
};

// An upstream that takes the request head and then waits for the rest,
// as one does for a body: nothing it does can end the exchange.
void patientUpstream(testsupport::Peer& p) {
  p.ReadHead();
  while (auto got = p.ReadSome(5s)) {
    if (got->empty()) {
      return;
    }
  }
}

TEST(Forwarder, ClientBodyFaultsAreTheClientsInReplyCloseAndLog) {
  struct Case {
    const char* name;
    std::string first;  // sent at once, head included
    std::string later;  // sent a moment after; empty: nothing more (a stall)
    std::string status;
    std::string logged;
  } cases[] = {
      {"stalled length body", "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 100\r\n\r\n0123456789",
       "", "408 Request Timeout",
       "error=client's request body stalled: http: read request body: http: request body read timed out"},
      {"stalled chunked body",
       "POST / HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "",
       "408 Request Timeout", "error=client's request body stalled: "},
      {"malformed chunk", "POST / HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "lo\r\nzz\r\n", "400 Bad Request", "error=client sent a malformed request body: "},
  };
  testsupport::Upstream upstream{std::function<void(testsupport::Peer&)>(patientUpstream)};
  OneRoute routes;
  routes.port = upstream.Port();
  auto proxy = Proxy::New(platform::Context::Background(), routes);
  ASSERT_TRUE(proxy);
  for (const auto& c : cases) {
    CapturedLog log;
    {
      platform::http::ServerSettings s;
      s.addr = "127.0.0.1:0";
      s.threads = 1;
      s.progressTimeout = 300ms;
      s.idleTimeout = 30s;
      platform::http::Server server(s, **proxy);
      ASSERT_FALSE(server.Listen());
      ASSERT_FALSE(server.Serve());
      httptest::RawClient client(server.Port());
      client.Send(c.first);
      if (!c.later.empty()) {
        std::this_thread::sleep_for(100ms);
        client.Send(c.later);
      }
      const auto start = std::chrono::steady_clock::now();
      bool closed = false;
      const std::string resp = client.ReadAll(&closed);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(resp.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << c.name << ": " << resp;
      EXPECT_NE(resp.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << resp;
      EXPECT_TRUE(closed) << c.name << ": the connection stayed open";
      EXPECT_LT(took, 3s) << c.name;
      EXPECT_FALSE(httptest::ShutdownNow(server, 2s)) << c.name;
    }
    const std::string logged = log.Text();
    EXPECT_EQ(httptest::Count(logged, "\n"), 1) << c.name << ": " << logged;
    EXPECT_NE(logged.find("proxy error: host=\"a.example\""), std::string::npos) << c.name << ": " << logged;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << ": " << logged;
    EXPECT_EQ(logged.find("upstream"), std::string::npos) << c.name << ": " << logged;
  }
}

// An upstream that answers at once and goes on taking the body: the
// response is under way when the client's body fails.
void answeringUpstream(testsupport::Peer& p) {
  p.ReadHead();
  p.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  while (auto got = p.ReadSome(5s)) {
    if (got->empty()) {
      return;
    }
  }
}

// With the response under way there is no status left to tell the client:
// the response is cut off and the connection closed, and the one log line
// still names the client's body, not the upstream.
TEST(Forwarder, ClientBodyFaultsUnderAnAnswerAreTheClientsInTheLog) {
  struct Case {
    const char* name;
    std::string later;  // sent a moment after the head; empty: nothing more (a stall)
    std::string logged;
  } cases[] = {
      {"stalled body", "",
       "proxy: client's request body stalled: http: read request body: http: request body read timed out\n"},
      {"malformed chunk", "lo\r\nzz\r\n",
       "proxy: client sent a malformed request body: malformed chunked encoding\n"},
  };
  testsupport::Upstream upstream{std::function<void(testsupport::Peer&)>(answeringUpstream)};
  OneRoute routes;
  routes.port = upstream.Port();
  auto proxy = Proxy::New(platform::Context::Background(), routes);
  ASSERT_TRUE(proxy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    {
      platform::http::ServerSettings s;
      s.addr = "127.0.0.1:0";
      s.threads = 1;
      s.progressTimeout = 300ms;
      s.idleTimeout = 30s;
      platform::http::Server server(s, **proxy);
      ASSERT_FALSE(server.Listen());
      ASSERT_FALSE(server.Serve());
      httptest::RawClient client(server.Port());
      client.Send("POST / HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
      if (!c.later.empty()) {
        std::this_thread::sleep_for(100ms);
        client.Send(c.later);
      }
      const auto start = std::chrono::steady_clock::now();
      bool closed = false;
      const std::string resp = client.ReadAll(&closed);
      EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
      EXPECT_TRUE(resp.ends_with("5\r\nhello\r\n")) << "cut off after the chunk that came: " << resp;
      EXPECT_TRUE(closed) << "the connection stayed open";
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
      EXPECT_FALSE(httptest::ShutdownNow(server, 2s));
    }
    const std::string logged = log.Text();
    EXPECT_EQ(httptest::Count(logged, "\n"), 1) << logged;
    EXPECT_TRUE(logged.ends_with(c.logged)) << logged;
    EXPECT_EQ(logged.find("upstream"), std::string::npos) << logged;
  }
}

// Upstreams whose answers are not HTTP, or that stop taking the request:
// each is a failed exchange, logged once. A request whose upstream stopped
// taking it ends within the progress deadline with its connection, and
// leaves nothing for a graceful shutdown to wait for.
TEST(Forwarder, HostileUpstreamsInReplyCloseAndLog) {
  struct Case {
    const char* name;
    std::string answer;  // written once the upstream has taken the head's first bytes
    bool largeBody;      // the client streams a body the upstream never reads
    std::string wantStart;
    bool wantClose;
    std::string logged;
  } cases[] = {
      {"status below 100", "HTTP/1.1 099 X\r\nContent-Length: 2\r\n\r\nhi", false,
       "HTTP/1.1 502 Bad Gateway\r\n", false,
       "proxy error: host=\"a.example\" target=\"127.0.0.1:{port}\" "
       "error=http: malformed response from upstream: invalid status code 99\n"},
      {"status above 599", "HTTP/1.1 600 X\r\nContent-Length: 2\r\n\r\nhi", false,
       "HTTP/1.1 502 Bad Gateway\r\n", false,
       "error=http: malformed response from upstream: invalid status code 600\n"},
      {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       false, "HTTP/1.1 502 Bad Gateway\r\n", false,
       "error=http: malformed response from upstream: unsupported transfer coding \"gzip, chunked\"\n"},
      {"identity", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nhi", false,
       "HTTP/1.1 502 Bad Gateway\r\n", false,
       "error=http: malformed response from upstream: unsupported transfer coding \"identity\"\n"},
      {"body never read, no answer", "", true, "HTTP/1.1 502 Bad Gateway\r\n", true,
       "error=http: timeout writing request to upstream\n"},
      {"body never read, answer under way",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, "HTTP/1.1 200 OK\r\n",
       true, "proxy: error reading upstream body: http: timeout writing request to upstream\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> released{false};
    testsupport::Upstream upstream([&](int fd) {
      char b[512];
      if (::recv(fd, b, sizeof b, 0) <= 0) {
        return;
      }
      testsupport::SendAll(fd, c.answer);
      while (!released) {
        std::this_thread::sleep_for(10ms);
      }
    });
    OneRoute routes;
    routes.port = upstream.Port();
    platform::http::TransportSettings ts;
    ts.writeProgressTimeout = 300ms;
    auto proxy = Proxy::New(platform::Context::Background(), routes, ts);
    ASSERT_TRUE(proxy);
    CapturedLog log;
    {
      platform::http::ServerSettings s;
      s.addr = "127.0.0.1:0";
      s.threads = 1;
      s.idleTimeout = 30s;
      platform::http::Server server(s, **proxy);
      ASSERT_FALSE(server.Listen());
      ASSERT_FALSE(server.Serve());
      int fd = testsupport::Dial(server.Port());
      ASSERT_GE(fd, 0);
      std::atomic<bool> stop{false};
      std::thread sender;
      if (c.largeBody) {
        timeval tv{0, 100'000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        testsupport::SendAll(fd, "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 268435456\r\n\r\n");
        sender = std::thread([&] {
          const std::string piece(65536, 'x');
          for (std::size_t sent = 0; !stop && sent < (std::size_t{256} << 20);) {
            ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
              return;
            }
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
          }
        });
      } else {
        testsupport::SendAll(fd, "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n");
      }
      const auto start = std::chrono::steady_clock::now();
      std::string resp = c.wantClose ? testsupport::ReadAll(fd) : testsupport::ReadResponse(fd);
      const auto took = std::chrono::steady_clock::now() - start;
      stop = true;
      if (sender.joinable()) {
        sender.join();
      }
      ::close(fd);
      EXPECT_EQ(resp.rfind(c.wantStart, 0), 0u) << resp;
      if (c.wantStart.find("502") != std::string::npos) {
        EXPECT_EQ(testsupport::BodyOf(resp), "upstream unavailable\n") << resp;
      }
      if (c.wantClose) {
        EXPECT_LT(took, 3s) << "the connection stayed open";
        if (c.wantStart.find("502") != std::string::npos) {
          EXPECT_NE(resp.find("\r\nConnection: close\r\n"), std::string::npos) << resp;
        }
        EXPECT_EQ(resp.find("0\r\n\r\n"), std::string::npos) << "an aborted response got its last chunk";
      }
      released = true;
      EXPECT_FALSE(httptest::ShutdownNow(server, 2s));
    }
    std::string want = c.logged;
    if (auto at = want.find("{port}"); at != std::string::npos) {
      want.replace(at, 6, std::to_string(upstream.Port()));
    }
    const std::string logged = log.Text();
    EXPECT_EQ(httptest::Count(logged, "\n"), 1) << logged;
    EXPECT_NE(logged.find(want), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace reverseproxy::adapter::http
