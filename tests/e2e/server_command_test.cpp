// The server command: start-up, failures and graceful shutdown.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "e2e/proxy_fixture.hpp"

namespace e2e {
namespace {

using namespace testsupport;

// Starts the agent as a server process and checks its log, its exit status and its behaviour on
// signals. This pattern captures what follows the timestamp, and messages turns the log into a
// list of those texts, so an unexpected extra log line fails a comparison too. A failed start must
// exit with 1, a stop by signal with 0.
const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

// The messages of the log lines in text, in order.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kLogLine); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The argument extra ends flag parsing, so the -listen :1 behind it must have no effect.
TEST(ServerCommand, LogsListeningLineAndStopsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    std::uint16_t port = FreePort();
    std::string listen = "127.0.0.1:" + std::to_string(port);
    AgentProcess agent({"-listen", listen, "-db", "missing.json", "extra", "-listen", ":1"}, dir.Path(),
                       port);
    // No route file: every valid host gets 404.
    std::string res = RoundTripRaw(port, "GET / HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.substr(9, 3), "404");
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_EQ(messages(agent.Stderr()), std::vector<std::string>{"reverse proxy listening on " + listen +
                                                                 " with database missing.json"});
    EXPECT_EQ(agent.Stdout(), "");
  }
}

TEST(ServerCommand, StartUpFailures) {
  TempDir dir;
  WriteFile(dir.File("bad.json"), "{not json");
  const Listener busy(1);
  std::string busyAddr = "127.0.0.1:" + std::to_string(busy.port);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> wantPrefixes;  // log line messages, by prefix
  };
  // The rows also pin the order of start-up: the route file is decoded before listening is
  // announced, and the announcement comes before the bind that may fail. A missing route file,
  // none.json, is no error.
  const Case cases[] = {
      {{"-db", ""}, {"route file path must not be empty"}},
      {{"-db", "bad.json", "-listen", "127.0.0.1:0"}, {"decode route file: "}},
      {{"-listen", busyAddr, "-db", "none.json"},
       {"reverse proxy listening on " + busyAddr + " with database none.json",
        "listen tcp " + busyAddr + ": bind: address already in use"}},
      // Zeros in front are still decimal: the start gets past the address.
      {{"-db", "bad.json", "-listen", "127.0.0.1:000"}, {"decode route file: "}},
  };
  // Ports the resolver would wrap or look up by name end the start before anything listens.
  for (const char* addr :
       {"127.0.0.1:65536", "127.0.0.1:65537", ":99999", ":4294967297", "127.0.0.1:", "127.0.0.1:http", ":-1",
        ":+80", ": 80", ":80 ", ":0x50", ":8080a", "[::1]:65536"}) {
    // The broken route file guards this loop: if a bad port were accepted, the start would end in
    // a decode error instead of leaving a server running.
    AgentProcess agent({"-listen", addr, "-db", "bad.json"}, dir.Path(), 0);
    EXPECT_EQ(agent.Wait(), 1) << addr;
    // The quoted port is whatever follows the last colon, so [::1]:65536 gives 65536 and an
    // address ending in a colon gives an empty string.
    EXPECT_EQ(messages(agent.Stderr()),
              std::vector<std::string>{"listen tcp " + std::string(addr) + ": invalid port \"" +
                                       std::string(addr).substr(std::string(addr).rfind(':') + 1) +
                                       "\" (want a decimal number from 0 to 65535)"})
        << agent.Stderr();
  }
  for (const auto& c : cases) {
    AgentProcess agent(c.args, dir.Path(), 0);
    EXPECT_EQ(agent.Wait(), 1);
    auto got = messages(agent.Stderr());
    ASSERT_EQ(got.size(), c.wantPrefixes.size()) << agent.Stderr();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].substr(0, c.wantPrefixes[i].size()), c.wantPrefixes[i]) << got[i];
    }
  }
}

TEST(ServerCommand, HelpWritesUsageThenFatalLine) {
  TempDir dir;
  AgentProcess agent({"-h"}, dir.Path(), 0);
  EXPECT_EQ(agent.Wait(), 1);
  std::string err = agent.Stderr();
  const std::string usage =
      "Usage of agent:\n"
      "  -db string\n"
      "    \troute file path (default \"./routes.json\")\n"
      "  -listen string\n"
      "    \tHTTP listen address (default \":8080\")\n";
  // The usage text carries no timestamp, so it is checked apart from the log line. A mismatch must
  // stop the test, because the substr below throws when err is shorter than usage.
  ASSERT_EQ(err.substr(0, usage.size()), usage);
  EXPECT_EQ(messages(err.substr(usage.size())), std::vector<std::string>{"flag: help requested"});
}

TEST(ServerCommand, SigtermLetsTheRequestInFlightFinish) {
  std::promise<void> gotRequest;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  Upstream up([&](int fd) {
    ReadHead(fd);
    gotRequest.set_value();
    // The time limit keeps the handler from waiting forever if release is never set.
    releaseFuture.wait_for(5s);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
  });
  TempDir dir;
  WriteFile(dir.File("routes.json"), RouteFile({{"shop.example", up.Port()}}));
  std::uint16_t port = FreePort();
  AgentProcess agent({"-listen", "127.0.0.1:" + std::to_string(port)}, dir.Path(), port);
  int fd = Dial(port);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
  // The signal must come after the request has reached the upstream, or there would be nothing in
  // flight to finish.
  gotRequest.get_future().wait_for(5s);
  agent.Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  // New connections are refused from the signal on.
  EXPECT_EQ(Dial(port), -1);
  agent.Signal(SIGINT);  // a second signal changes nothing
  // The upstream gets its go-ahead after both signals were sent, so receiving done shows that the
  // agent waited for it.
  release.set_value();
  std::string res = ReadResponse(fd);
  close(fd);
  EXPECT_EQ(BodyOf(res), "done");
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(messages(agent.Stderr()).size(), 1u) << agent.Stderr();
}

}  // namespace
}  // namespace e2e
