// Running as a system service: route changes made as root in the service's
// own directory, and restarts on a listening socket handed over by a service
// manager.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "e2e/proxy_fixture.hpp"

namespace e2e {
namespace {

using namespace testsupport;

constexpr uid_t kServiceUid = 65534;  // nobody
constexpr gid_t kServiceGid = 65534;  // nogroup

// An upstream that answers every request on a connection with "ok".
Upstream okUpstream() {
  return Upstream([](int fd) {
    while (!ReadHead(fd).empty()) {
      if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) {
        return;
      }
    }
  });
}

std::string get(std::uint16_t port, const std::string& host) {
  return RoundTripRaw(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

// Root adds and changes routes in a directory that belongs to the service's
// user; the route file stays that user's, so the service can still read it.
TEST(Service, RouteChangesAsRootLeaveTheFileToTheServiceUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as root and as the service user";
  }
  auto up = okUpstream();
  TempDir dir(TempDir::Reach::kAnyUser);
  const std::string state = dir.File("state");
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(chown(state.c_str(), kServiceUid, kServiceGid), 0);
  const std::string db = state + "/routes.json";

  auto add = RunAgent({"proxy", "-db", db, "add", "shop.example", "1"});
  ASSERT_EQ(add.status, 0) << add.err;
  auto update = RunAgent({"proxy", "-db", db, "update", "shop.example", std::to_string(up.Port())});
  ASSERT_EQ(update.status, 0) << update.err;
  struct stat st {};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kServiceUid);
  EXPECT_EQ(st.st_gid, kServiceGid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::uint16_t port = FreePort();
  AgentProcess agent({"-listen", "127.0.0.1:" + std::to_string(port), "-db", db}, state, port,
                     AgentLaunch{.uid = kServiceUid, .gid = kServiceGid});
  std::string res = get(port, "shop.example");
  EXPECT_EQ(BodyOf(res), "ok") << res << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

// The agent is restarted on a listening socket that outlives it, as a
// service manager's socket unit keeps it: a client that connects in a loop
// meanwhile sees no refused connection and no failed request, including
// clients that connect while no agent runs at all.
TEST(Service, RestartsOnAnInheritedSocketLoseNoConnection) {
  auto up = okUpstream();
  TempDir dir;
  WriteFile(dir.File("routes.json"), RouteFile({{"shop.example", up.Port()}}));
  Listener listener;
  const AgentLaunch launch{.fd3 = listener.fd, .env = {{"LISTEN_PID", "{pid}"}, {"LISTEN_FDS", "1"}}};
  // The -listen address is taken by someone else: only the inherited socket can work.
  Listener other;
  const std::vector<std::string> args = {"-listen", "127.0.0.1:" + std::to_string(other.port)};

  std::atomic<bool> stop{false};
  std::atomic<bool> gap{false};  // from the stop signal until the next agent runs
  std::atomic<int> ok{0}, refused{0}, failed{0}, duringGap{0};
  std::string firstFailure;
  std::thread client([&] {
    for (int i = 0; i < 20000 && !stop; ++i) {
      bool inGap = gap.load();
      int fd = Dial(listener.port);
      if (fd < 0) {
        ++refused;
        continue;
      }
      SendAll(fd, "GET / HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n");
      std::string res = ReadResponse(fd);
      close(fd);
      if (res.starts_with("HTTP/1.1 200 ") && BodyOf(res) == "ok") {
        ++ok;
        if (inGap) {
          ++duringGap;
        }
      } else if (failed++ == 0) {
        firstFailure = res;
      }
    }
  });

  // The listening socket takes connections before the agent runs, so each
  // agent is ready (its signal handling in place) once it says it listens.
  const std::string ready = "reverse proxy listening on";
  auto agent = std::make_unique<AgentProcess>(args, dir.Path(), 0, launch);
  for (int restart = 0; restart < 4; ++restart) {
    EXPECT_TRUE(agent->WaitForStderr(ready)) << agent->Stderr();
    std::this_thread::sleep_for(300ms);
    gap = true;
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0) << agent->Stderr();
    std::this_thread::sleep_for(100ms);
    agent = std::make_unique<AgentProcess>(args, dir.Path(), 0, launch);
    gap = false;
  }
  EXPECT_TRUE(agent->WaitForStderr(ready)) << agent->Stderr();
  std::this_thread::sleep_for(300ms);
  stop = true;
  client.join();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Stderr();

  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(failed.load(), 0) << firstFailure;
  EXPECT_GT(ok.load(), 50);
  EXPECT_GT(duringGap.load(), 0) << "no client connected while the agent was restarted";
}

// What the agent makes of the socket-passing variables.
TEST(Service, SocketPassingVariables) {
  auto up = okUpstream();
  TempDir dir;
  WriteFile(dir.File("routes.json"), RouteFile({{"shop.example", up.Port()}}));
  Listener listener;
  int notListening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

  struct Case {
    const char* name;
    int fd3;
    std::vector<std::pair<std::string, std::string>> env;
    bool servesOwnAddress;  // listens on -listen itself (the variables are not for it)
    std::string fatal;      // otherwise, the start-up failure
  } cases[] = {
      {"another process's socket", listener.fd, {{"LISTEN_PID", "1"}, {"LISTEN_FDS", "1"}}, true, ""},
      {"no count", listener.fd, {{"LISTEN_PID", "{pid}"}}, true, ""},
      {"two sockets",
       listener.fd,
       {{"LISTEN_PID", "{pid}"}, {"LISTEN_FDS", "2"}},
       false,
       "socket activation: want 1 listening socket, got 2"},
      {"not listening",
       notListening,
       {{"LISTEN_PID", "{pid}"}, {"LISTEN_FDS", "1"}},
       false,
       "socket activation: descriptor 3 is not a listening stream socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = FreePort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    AgentProcess agent({"-listen", listen}, dir.Path(), c.servesOwnAddress ? port : 0,
                       AgentLaunch{.fd3 = c.fd3, .env = c.env});
    if (c.servesOwnAddress) {
      EXPECT_EQ(BodyOf(get(port, "shop.example")), "ok");
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(), 0);
      EXPECT_NE(agent.Stderr().find("reverse proxy listening on " + listen + " with database ./routes.json"),
                std::string::npos)
          << agent.Stderr();
    } else {
      EXPECT_EQ(agent.Wait(), 1);
      EXPECT_NE(agent.Stderr().find(c.fatal), std::string::npos) << agent.Stderr();
    }
  }
  close(notListening);
}

}  // namespace
}  // namespace e2e
