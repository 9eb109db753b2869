// Graceful shutdown that runs out of time (waits 15 s).

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/proxy_fixture.hpp"

namespace e2e {
namespace {

using namespace testsupport;

// Holds one request unanswered past the agent's shutdown deadline and checks that the agent then
// gives up with status 1 and a logged error.
TEST(ServerCommandSlow, ShutdownPastDeadlineFailsWithContextError) {
  std::atomic<bool> stop{false};
  Upstream up([&](int fd) {
    ReadHead(fd);
    // 400 rounds of 50 ms make 20 s, longer than the 15 s deadline; stop ends the loop early.
    for (int i = 0; i < 400 && !stop; ++i) {
      std::this_thread::sleep_for(50ms);  // never answers in time
    }
  });
  TempDir dir;
  WriteFile(dir.File("routes.json"), RouteFile({{"shop.example", up.Port()}}));
  std::uint16_t port = FreePort();
  AgentProcess agent({"-listen", "127.0.0.1:" + std::to_string(port)}, dir.Path(), port);
  int fd = Dial(port);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(25s), 1);
  // The bound sits 1 s under the deadline to leave room for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 14s);
  std::string err = agent.Stderr();
  EXPECT_NE(err.find(" graceful shutdown failed: context deadline exceeded\n"), std::string::npos) << err;
  stop = true;
  close(fd);
}

// An upstream that takes a request head and never reads the body: the
// exchange ends after the 60 s progress deadline with 502 and the close of
// the client connection, one log line says why, and a graceful shutdown
// afterwards has nothing left to wait for.
TEST(ServerCommandSlow, UpstreamThatStopsReadingIsCutAndDoesNotHoldTheShutdown) {
  std::atomic<bool> stop{false};
  Upstream up([&](int fd) {
    char b[512];
    (void)recv(fd, b, sizeof b, 0);
    while (!stop) {
      std::this_thread::sleep_for(50ms);
    }
  });
  TempDir dir;
  WriteFile(dir.File("routes.json"), RouteFile({{"shop.example", up.Port()}}));
  std::uint16_t port = FreePort();
  AgentProcess agent({"-listen", "127.0.0.1:" + std::to_string(port)}, dir.Path(), port);
  int fd = Dial(port);
  timeval tv{0, 100'000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  timeval rtv{80, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv);
  SendAll(fd, "POST / HTTP/1.1\r\nHost: shop.example\r\nContent-Length: 268435456\r\n\r\n");
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const std::string piece(65536, 'x');
    while (!done) {
      ssize_t n = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return;
      }
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string resp = ReadAll(fd);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  sender.join();
  close(fd);
  EXPECT_EQ(resp.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << resp;
  EXPECT_EQ(BodyOf(resp), "upstream unavailable\n");
  EXPECT_GE(took, 55s);
  EXPECT_LT(took, 75s) << "the connection stayed open";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  const std::string err = agent.Stderr();
  EXPECT_NE(err.find("proxy error: host=\"shop.example\" target=\"127.0.0.1:" + std::to_string(up.Port()) +
                     "\" error=http: timeout writing request to upstream\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("graceful shutdown failed"), std::string::npos) << err;
  stop = true;
}

}  // namespace
}  // namespace e2e
