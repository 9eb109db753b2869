// The proxy behind a real server against clients whose request body fails:
// the fault is the client's, in the reply, the close and the log line.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/context/context.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/reverseproxy/adapter/http/proxy.hpp"
#include "support/net.hpp"
#include "support/support.hpp"
#include "tests/platform/http/server_test_util.hpp"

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

}  // namespace
}  // namespace reverseproxy::adapter::http
