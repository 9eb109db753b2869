// Graceful shutdown that runs out of time (waits 15 s).

#include <signal.h>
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

}  // namespace
}  // namespace e2e
