// Tunnels kept across restarts through a service manager's descriptor store:
// the test plays the manager, with a datagram socket of its own that takes
// the store's messages, and starts each agent with the stored descriptors
// beside the listening socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include "e2e/proxy_fixture.hpp"

namespace e2e {
namespace {

using namespace testsupport;

// The service manager's side of the store: FDSTORE=1 keeps the descriptors
// that came with the message under its FDNAME (at most max of them, the
// rest are closed), FDSTOREREMOVE=1 drops a name, BARRIER=1 is answered by
// closing the descriptor that came with it. Messages are read on a thread
// of its own, as a manager reads them beside the service; a stalled store
// reads none, and its queue fills.
class FdStore {
 public:
  enum class Reads { kAll, kNone };
  explicit FdStore(const std::string& path, std::size_t max = 4096, Reads reads = Reads::kAll)
      : path_(path), max_(max) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    if (reads == Reads::kAll) {
      reader_ = std::thread([this] { run(); });
    }
  }
  ~FdStore() {
    Shut();
    std::lock_guard lock(mu_);
    for (auto& [name, fd] : entries_) {
      close(fd);
    }
  }
  // The manager goes away: later messages fail to send.
  void Shut() {
    if (fd_ < 0) {
      return;
    }
    if (reader_.joinable()) {
      write(stop_[1], "x", 1);
      reader_.join();
    }
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
    fd_ = -1;
  }
  const std::string& Path() const { return path_; }
  std::vector<std::pair<std::string, int>> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The names removed so far, once there are at least n (or 10 s passed).
  std::vector<std::string> Removed(std::size_t n = 0) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return removed_.size() >= n; });
    return removed_;
  }
  int Barriers() {
    std::lock_guard lock(mu_);
    return barriers_;
  }
  // The launch of the next agent: the listener, then the stored descriptors.
  AgentLaunch Launch(int listener) {
    AgentLaunch l;
    std::string names = "agent.socket";
    l.passFds.push_back(listener);
    for (auto& [name, fd] : Entries()) {
      l.passFds.push_back(fd);
      names += ":" + name;
    }
    l.env = {{"LISTEN_PID", "{pid}"},
             {"LISTEN_FDS", std::to_string(l.passFds.size())},
             {"LISTEN_FDNAMES", names},
             {"NOTIFY_SOCKET", path_}};
    return l;
  }

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      poll(p, 2, -1);
      if (p[1].revents != 0) {
        return;
      }
      char text[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
      iovec iov{text, sizeof text - 1};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
      if (n < 0) {
        continue;
      }
      std::vector<int> fds;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
          }
        }
      }
      std::map<std::string, std::string> fields;
      std::string_view rest(text, static_cast<std::size_t>(n));
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        auto eq = line.find('=');
        if (eq != std::string_view::npos) {
          fields[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
        }
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      }
      std::lock_guard lock(mu_);
      const std::string name = fields.contains("FDNAME") ? fields["FDNAME"] : "stored";
      if (fields["FDSTORE"] == "1") {
        for (int fd : fds) {
          if (entries_.size() < max_) {
            entries_.emplace_back(name, fd);
          } else {
            close(fd);
          }
        }
        continue;
      }
      if (fields["FDSTOREREMOVE"] == "1") {
        removed_.push_back(name);
        changed_.notify_all();
        std::erase_if(entries_, [&](const auto& e) {
          if (e.first == name) {
            close(e.second);
            return true;
          }
          return false;
        });
      }
      if (fields["BARRIER"] == "1") {
        ++barriers_;
      }
      for (int fd : fds) {
        close(fd);
      }
    }
  }

  std::string path_;
  std::size_t max_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, int>> entries_;
  std::vector<std::string> removed_;
  int barriers_ = 0;
};

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: ws.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";

// An upstream that accepts the switch and then echoes every byte, checking
// that the lines it gets count up from 0 on each connection.
class EchoUpstream {
 public:
  EchoUpstream()
      : up_([this](int fd) {
          ReadHead(fd);
          SendAll(fd,
                  "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
          std::string pending;
          long next = 0;
          char buf[16384];
          for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
              break;
            }
            if (!SendAll(fd, std::string(buf, static_cast<std::size_t>(n)))) {
              break;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
              if (pending.substr(0, nl) != Line(next)) {
                ++outOfOrder_;
              }
              ++next;
              pending.erase(0, nl + 1);
            }
          }
          shutdown(fd, SHUT_WR);
        }) {}
  static std::string Line(long n) { return "message " + std::to_string(n) + " ........................"; }
  std::uint16_t Port() const { return up_.Port(); }
  int OutOfOrder() const { return outOfOrder_.load(); }

 private:
  std::atomic<int> outOfOrder_{0};
  Upstream up_;
};

// Clients that each send numbered lines through their tunnel without pause
// (up to a window ahead of the echoes) and check every echo, on one thread.
class EchoClients {
 public:
  EchoClients(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = Dial(port);
      SendAll(fd, kUpgrade);
      std::string head = ReadHead(fd);
      EXPECT_EQ(head.substr(9, 3), "101") << head;
      fcntl(fd, F_SETFL, O_NONBLOCK);
      tunnels_.push_back(Tunnel{.fd = fd});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~EchoClients() {
    stop_ = true;
    thread_.join();
    for (auto& t : tunnels_) {
      close(t.fd);
    }
  }
  // Waits until every tunnel has had n more echoes than it had at the call.
  bool AllMoveOn(long n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    std::vector<long> from;
    for (auto& t : tunnels_) {
      from.push_back(t.received);
    }
    return moved_.wait_for(lock, limit, [&] {
      for (std::size_t i = 0; i < tunnels_.size(); ++i) {
        if (tunnels_[i].received < from[i] + n) {
          return false;
        }
      }
      return true;
    });
  }
  std::string Faults() {
    std::lock_guard lock(mu_);
    return faults_;
  }
  long Least() {
    std::lock_guard lock(mu_);
    long least = -1;
    for (auto& t : tunnels_) {
      least = least < 0 ? t.received : std::min(least, t.received);
    }
    return least;
  }

 private:
  static constexpr long kWindow = 64;
  struct Tunnel {
    int fd;
    long sent = 0;
    long received = 0;
    std::string out = {};  // the part of the current line not yet sent
    std::string in = {};
    bool broken = false;
  };

  void run() {
    while (!stop_) {
      std::vector<pollfd> p;
      {
        std::lock_guard lock(mu_);
        for (auto& t : tunnels_) {
          short ev = POLLIN;
          if (!t.out.empty() || t.sent - t.received < kWindow) {
            ev |= POLLOUT;
          }
          p.push_back({t.fd, static_cast<short>(t.broken ? 0 : ev), 0});
        }
      }
      poll(p.data(), p.size(), 50);
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < tunnels_.size(); ++i) {
        auto& t = tunnels_[i];
        if (t.broken) {
          continue;
        }
        if (p[i].revents & POLLOUT) {
          if (t.out.empty()) {
            t.out = EchoUpstream::Line(t.sent++) + "\n";
          }
          ssize_t n = send(t.fd, t.out.data(), t.out.size(), MSG_NOSIGNAL);
          if (n > 0) {
            t.out.erase(0, static_cast<std::size_t>(n));
          }
        }
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[16384];
          ssize_t n = recv(t.fd, buf, sizeof buf, 0);
          if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
            t.broken = true;
            faults_ += "tunnel " + std::to_string(i) + " ended after " + std::to_string(t.received) + "\n";
            continue;
          }
          if (n > 0) {
            t.in.append(buf, static_cast<std::size_t>(n));
          }
          for (auto nl = t.in.find('\n'); nl != std::string::npos; nl = t.in.find('\n')) {
            if (t.in.substr(0, nl) != EchoUpstream::Line(t.received)) {
              faults_ += "tunnel " + std::to_string(i) + " expected " + std::to_string(t.received) +
                         ", got " + t.in.substr(0, nl) + "\n";
              t.broken = true;
              break;
            }
            ++t.received;
            t.in.erase(0, nl + 1);
          }
        }
      }
      moved_.notify_all();
    }
  }

  std::vector<Tunnel> tunnels_;
  std::mutex mu_;
  std::condition_variable moved_;
  std::string faults_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::string kReady = "reverse proxy listening on";

// 50 tunnels carry numbered lines both ways without pause while the agent
// is restarted 5 times: every line comes back exactly once and in order,
// every tunnel keeps going, and every restart ends well inside the shutdown
// deadline.
TEST(TunnelHandOver, RestartsLoseNoByteOfAnyTunnel) {
  EchoUpstream up;
  TempDir dir;
  WriteFile(dir.File("routes.json"), RouteFile({{"ws.example", up.Port()}}));
  FdStore store(dir.File("notify"));
  Listener listener;
  const std::vector<std::string> args = {"-listen", "127.0.0.1:1", "-db", dir.File("routes.json")};

  auto agent = std::make_unique<AgentProcess>(args, dir.Path(), 0, store.Launch(listener.fd));
  ASSERT_TRUE(agent->WaitForStderr(kReady)) << agent->Stderr();
  constexpr int kTunnels = 50;
  EchoClients clients(listener.port, kTunnels);
  ASSERT_TRUE(clients.AllMoveOn(100)) << clients.Faults();

  for (int restart = 0; restart < 5; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    const auto began = std::chrono::steady_clock::now();
    agent->Signal(SIGTERM);
    ASSERT_EQ(agent->Wait(15s), 0) << agent->Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_EQ(agent->Stderr().find("tunnel hand-over"), std::string::npos) << agent->Stderr();
    // Every tunnel is in the store as one pair under a name of its own.
    auto entries = store.Entries();
    std::map<std::string, int> perName;
    for (auto& [name, fd] : entries) {
      ++perName[name];
    }
    EXPECT_EQ(entries.size(), 2u * kTunnels);
    EXPECT_EQ(perName.size(), std::size_t{kTunnels});
    EXPECT_TRUE(std::all_of(perName.begin(), perName.end(), [](auto& e) { return e.second == 2; }));

    agent = std::make_unique<AgentProcess>(args, dir.Path(), 0, store.Launch(listener.fd));
    ASSERT_TRUE(agent->WaitForStderr(kReady)) << agent->Stderr();
    ASSERT_TRUE(clients.AllMoveOn(100)) << clients.Faults() << agent->Stderr();
  }
  EXPECT_EQ(clients.Faults(), "");
  EXPECT_GT(clients.Least(), 600);
  EXPECT_EQ(up.OutOfOrder(), 0);
  // The last agent took the pairs out of the store.
  EXPECT_EQ(store.Removed(5 * kTunnels).size(), 5u * kTunnels);
  EXPECT_TRUE(store.Entries().empty());
  EXPECT_GE(store.Barriers(), 5);
  // A new connection is served beside the tunnels taken over.
  int fd = Dial(listener.port);
  SendAll(fd, kUpgrade);
  EXPECT_EQ(ReadHead(fd).substr(9, 3), "101");
  close(fd);
}

// What a start makes of the descriptors it is given beside the listener: a
// good pair is copied both ways with half-closes; a pair one of whose peers
// left meanwhile ends cleanly; a name holding one socket, or one that is not
// connected, is closed; anything else is closed and logged, once.
TEST(TunnelHandOver, TakeOverSortsWhatItIsGiven) {
  EchoUpstream up;
  TempDir dir;
  WriteFile(dir.File("routes.json"), RouteFile({{"ws.example", up.Port()}}));
  FdStore store(dir.File("notify"));
  Listener listener;

  auto [goodA, goodAPeer] = TcpPair();
  auto [goodB, goodBPeer] = TcpPair();
  auto [leftA, leftAPeer] = TcpPair();
  auto [leftB, leftBPeer] = TcpPair();
  close(leftAPeer);  // gone while the agent restarted
  auto [lone, lonePeer] = TcpPair();
  auto [unconnectedMate, unconnectedMatePeer] = TcpPair();
  int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);

  AgentLaunch launch;
  launch.passFds = {goodA, listener.fd, goodB, leftA, leftB, lone, unconnected, unconnectedMate, p[1]};
  launch.env = {{"LISTEN_PID", "{pid}"},
                {"LISTEN_FDS", std::to_string(launch.passFds.size())},
                {"LISTEN_FDNAMES",
                 "tunnel-1-1:agent.socket:tunnel-1-1:tunnel-1-2:tunnel-1-2:tunnel-1-3:tunnel-1-4:tunnel-1-4:"
                 "stored"},
                {"NOTIFY_SOCKET", store.Path()}};
  AgentProcess agent({"-listen", "127.0.0.1:1", "-db", dir.File("routes.json")}, dir.Path(), 0, launch);
  ASSERT_TRUE(agent.WaitForStderr(kReady)) << agent.Stderr();
  for (int fd : launch.passFds) {
    if (fd != listener.fd) {
      close(fd);
    }
  }
  close(p[1]);

  // The good pair, both ways, with half-closes.
  SendAll(goodAPeer, "ping");
  EXPECT_EQ(ReadN(goodBPeer, 4), "ping");
  SendAll(goodBPeer, "pong");
  EXPECT_EQ(ReadN(goodAPeer, 4), "pong");
  shutdown(goodAPeer, SHUT_WR);
  SendAll(goodBPeer, "after half-close");
  EXPECT_EQ(ReadN(goodAPeer, 16), "after half-close");
  EXPECT_EQ(ReadAll(goodBPeer), "");
  shutdown(goodBPeer, SHUT_WR);
  EXPECT_EQ(ReadAll(goodAPeer), "");

  // The pair whose one peer left: the other sees the end, then its own end closes the pair.
  EXPECT_EQ(ReadAll(leftBPeer), "");
  // Closed: the lone socket, the unconnected one's mate, the pipe.
  EXPECT_EQ(ReadAll(lonePeer), "");
  EXPECT_EQ(ReadAll(unconnectedMatePeer), "");
  char byte;
  EXPECT_EQ(read(p[0], &byte, 1), 0);

  // The listener still serves.
  int fd = Dial(listener.port);
  SendAll(fd, kUpgrade);
  EXPECT_EQ(ReadHead(fd).substr(9, 3), "101");
  close(fd);

  const std::string err = agent.Stderr();
  EXPECT_NE(
      err.find("socket activation: closed 2 broken tunnels, 1 descriptors that are neither a listener nor a "
               "tunnel\n"),
      std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  auto removed = store.Removed(4);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"tunnel-1-1", "tunnel-1-2", "tunnel-1-3", "tunnel-1-4"}));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  for (int fd : {goodAPeer, goodBPeer, leftBPeer, lonePeer, unconnectedMatePeer, p[0]}) {
    close(fd);
  }
}

// A start that cannot drop from the store the names it took over says so
// in one line: here the store takes no message, and once its queue is full
// a removal fails.
TEST(TunnelHandOver, FailedRemovalFromTheStoreIsReported) {
  TempDir dir;
  WriteFile(dir.File("routes.json"), RouteFile({}));
  FdStore store(dir.File("notify"), 4096, FdStore::Reads::kNone);
  Listener listener;
  // Datagrams a socket holds unread before a send to it waits.
  std::size_t queue = 10;
  if (auto text = ReadFile("/proc/sys/net/unix/max_dgram_qlen"); !text.empty()) {
    queue = std::stoul(text);
  }
  AgentLaunch launch;
  launch.passFds.push_back(listener.fd);
  std::string names = "agent.socket";
  for (std::size_t i = 0; i < queue + 2; ++i) {
    // A tunnel name with one unconnected socket: a broken pair, closed, its name removed.
    launch.passFds.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    names += ":tunnel-1-" + std::to_string(i);
  }
  launch.env = {{"LISTEN_PID", "{pid}"},
                {"LISTEN_FDS", std::to_string(launch.passFds.size())},
                {"LISTEN_FDNAMES", names},
                {"NOTIFY_SOCKET", store.Path()}};
  AgentProcess agent({"-listen", "127.0.0.1:1", "-db", dir.File("routes.json")}, dir.Path(), 0, launch);
  for (std::size_t i = 1; i < launch.passFds.size(); ++i) {
    close(launch.passFds[i]);
  }
  EXPECT_TRUE(agent.WaitForStderr("tunnels taken over stay in the store\n")) << agent.Stderr();
  const std::string err = agent.Stderr();
  EXPECT_NE(err.find("tunnel hand-over: notify: send: resource temporarily unavailable; "), std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;  // the take-over, the start, the removal
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

// A store that refuses a pair (full, or gone) ends that tunnel and every
// later one as if there were no store, with one log line; the pairs kept
// before stay kept, and the shutdown still succeeds.
TEST(TunnelHandOver, RefusingStoreEndsTheRestAsBefore) {
  struct Case {
    const char* name;
    std::size_t storeMax;  // descriptors the store keeps
    const char* fdstore;   // the FDSTORE variable, if set
    bool gone;             // the manager's socket is closed before the shutdown
    std::size_t kept;      // pairs kept
    const char* line;
  } cases[] = {
      {"store full", 2, "2", false, 1,
       "tunnel hand-over: descriptor store full; the remaining tunnels end\n"},
      {"store gone", 64, nullptr, true, 0,
       "tunnel hand-over: notify: send: connection refused; the remaining "
       "tunnels end\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoUpstream up;
    TempDir dir;
    WriteFile(dir.File("routes.json"), RouteFile({{"ws.example", up.Port()}}));
    FdStore store(dir.File("notify"), c.storeMax);
    Listener listener;
    AgentLaunch launch = store.Launch(listener.fd);
    if (c.fdstore != nullptr) {
      launch.env.emplace_back("FDSTORE", c.fdstore);
    }
    AgentProcess agent({"-listen", "127.0.0.1:1", "-db", dir.File("routes.json")}, dir.Path(), 0, launch);
    ASSERT_TRUE(agent.WaitForStderr(kReady)) << agent.Stderr();
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(Dial(listener.port));
      SendAll(clients.back(), kUpgrade);
      EXPECT_EQ(ReadHead(clients.back()).substr(9, 3), "101");
    }
    if (c.gone) {
      store.Shut();
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(15s), 0) << agent.Stderr();
    const std::string err = agent.Stderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(store.Entries().size(), 2 * c.kept);
    // The tunnels not kept have ended; a kept one still holds.
    std::size_t ended = 0;
    for (int fd : clients) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 2000) == 1) {
        ++ended;
      }
      close(fd);
    }
    EXPECT_EQ(ended, clients.size() - c.kept);
  }
}

}  // namespace
}  // namespace e2e
