// Faults end to end: upstreams and clients that break off, stop reading or
// never answer, descriptor exhaustion, and SIGTERM under load. After each the
// agent must have let go of the other side and still serve.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <semaphore>
#include <sstream>

#include "e2e/proxy_fixture.hpp"

namespace e2e {
namespace {

using namespace testsupport;

// Resident memory of a process in KiB (VmRSS in /proc/<pid>/status).
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// CPU time of a process (user + system) in clock ticks, from /proc/<pid>/stat.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {  // fields are numbered from 1; the state is the 3rd
    if (i == 14) {
      utime = std::stol(field);
    }
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// Sets an abortive close: the kernel answers the close with a reset.
void resetOnClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Sends from the non-blocking fd until stop is set, waiting for room when
// the peer takes nothing; counts what went into sent. Returns on an error.
void sendUntil(int fd, const testsupport::Event& stop, std::atomic<std::size_t>& sent) {
  const std::string block(64 * 1024, 'x');
  while (!stop.IsSet()) {
    ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      return;
    }
  }
}

std::string getRequest(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: shop.example\r\n\r\n";
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The status code of a raw response, "" when there is none.
std::string statusOf(const std::string& res) { return res.size() >= 12 ? res.substr(9, 3) : ""; }

// kOk, less the body for a HEAD request.
std::string okFor(const std::string& head) {
  return head.rfind("HEAD ", 0) == 0 ? kOk.substr(0, kOk.size() - 2) : kOk;
}

// The upstream connections an agent holds, counted at an upstream as each
// new one arrives: those whose agent side has not closed. That a handler
// still runs is not enough: under load its thread may see the end of a
// connection the agent closed long after the agent has dialled the next one.
class AgentSideConns {
 public:
  void Arrived(int fd) {
    std::lock_guard lock(mu_);
    serving_.push_back(fd);
    int n = 0;
    for (int c : serving_) {
      pollfd p{c, POLLRDHUP, 0};
      n += poll(&p, 1, 0) == 0 ? 1 : 0;  // no end (FIN or reset) from the agent yet
    }
    peak_ = std::max(peak_, n);
  }
  void Left(int fd) {
    std::lock_guard lock(mu_);
    std::erase(serving_, fd);
  }
  // The most held at once so far.
  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::vector<int> serving_;
  int peak_ = 0;
};

// The CPUs this process may run on: the agent it starts runs one event
// loop on each.
int cpusOfThisProcess() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
}

// A descriptor limit that leaves the agent room for about 40 client
// connections whatever its number of event loops (three descriptors each).
unsigned smallDescriptorLimit() { return 150 + 3 * static_cast<unsigned>(cpusOfThisProcess()); }

// The connection cap the agent logged on reaching it; 0 when it did not.
int loggedCap(const std::string& log) {
  const std::string capLine = "http: connection limit of ";
  const std::size_t at = log.find(capLine);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + capLine.size());
}

// The most upstream connections an agent at its cap may hold: one per
// client connection, and those kept idle within what the cap keeps back.
// A cap made from the descriptor limit keeps back at most half of what the
// limit leaves, no more than its clients and their upstreams may take (two
// per client connection, and one left over), the listener's among them.
int upstreamsWithin(int cap) { return cap + 2 * cap; }

using Faults = ProxyFixture;

// Upstreams that break off in the middle of their answer.
TEST_F(Faults, UpstreamBreakingOffMidResponse) {
  Upstream up([](int fd) {
    for (;;) {
      std::string head = ReadHead(fd);
      if (head.empty()) {
        return;
      }
      std::string path = head.substr(4, head.find(' ', 4) - 4);
      if (path == "/reset-head") {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Le");
        resetOnClose(fd);
        return;
      }
      if (path == "/reset-body") {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
        std::this_thread::sleep_for(50ms);  // the head goes out to the client first
        resetOnClose(fd);
        return;
      }
      if (path == "/half-close") {  // no answer, then the upstream's sending side shuts
        shutdown(fd, SHUT_WR);
        ReadAll(fd);
        return;
      }
      if (path == "/half-close-after-body") {  // a body delimited by the close, then the half-close
        SendAll(fd, "HTTP/1.1 200 OK\r\n\r\nuntil the end");
        shutdown(fd, SHUT_WR);
        ReadAll(fd);
        return;
      }
      SendAll(fd, kOk);
    }
  });
  start({{"shop.example", up.Port()}});
  struct Case {
    std::string path;
    std::string status;  // "" when the response is cut off
    std::string body;    // the complete body, when it completes
  };
  const Case cases[] = {
      {"/reset-head", "502", "upstream unavailable\n"},
      {"/reset-body", "", ""},
      {"/half-close", "502", "upstream unavailable\n"},
      {"/half-close-after-body", "200", "until the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = Dial(port_);
    SendAll(fd, getRequest(c.path));
    std::string res = ReadResponse(fd);
    if (c.status.empty()) {
      // The connection closes before the body is complete; whether the head
      // got out first depends on what was buffered.
      std::string all = res + ReadAll(fd);
      if (!all.empty()) {
        EXPECT_EQ(FieldOf(all, "Content-Length"), "100");
      }
      EXPECT_LT(BodyOf(all).size(), 100u);
    } else {
      EXPECT_EQ(statusOf(res), c.status);
      std::string body = BodyOf(res);
      if (FieldOf(res, "Transfer-Encoding") == "chunked") {
        body = body.substr(body.find("\r\n") + 2);
        body = body.substr(0, body.find("\r\n"));
      }
      EXPECT_EQ(body, c.body);
    }
    close(fd);
    EXPECT_EQ(statusOf(sendRequest(getRequest("/ok"))), "200") << "after " << c.path;
  }
}

// The upstream drops kept-alive connections: on its own while they are idle,
// or just as the agent reuses one. Idempotent requests do not fail for it.
TEST_F(Faults, UpstreamClosingPooledConnectionsCostsNoIdempotentRequest) {
  std::atomic<int> conns{0};
  Upstream up([&](int fd) {
    const int n = ++conns;
    std::string head = ReadHead(fd);
    if (head.empty()) {
      return;
    }
    SendAll(fd, okFor(head));
    if (n == 1) {
      return;  // closes as soon as it answered: idle in the agent's pool
    }
    head = ReadHead(fd);
    if (n == 2) {
      return;  // takes the next request and closes without a word
    }
    while (!head.empty()) {
      SendAll(fd, okFor(head));
      head = ReadHead(fd);
    }
  });
  start({{"shop.example", up.Port()}});
  int fd = Dial(port_);
  for (const char* method : {"GET", "GET", "HEAD", "GET", "OPTIONS"}) {
    SendAll(fd, std::string(method) + " /x HTTP/1.1\r\nHost: shop.example\r\n\r\n");
    std::string res = ReadResponse(fd, std::string(method) == "HEAD");
    EXPECT_EQ(statusOf(res), "200") << method;
    std::this_thread::sleep_for(50ms);  // lets the first close reach the idle connection
  }
  close(fd);
  EXPECT_EQ(conns.load(), 3);
}

// Clients that go away mid-exchange: the agent gives up the upstream side of
// it (the upstream reads the end of its connection) and serves the next one.
TEST_F(Faults, ClientGoingAwayReleasesTheUpstreamConnection) {
  struct Observed {
    testsupport::Event asked;  // the upstream has the request head
    testsupport::Event ended;  // the upstream saw its connection end
    std::atomic<std::size_t> bytes{0};
  };
  std::map<std::string, Observed> seen;
  for (auto p : {"/hang", "/upload", "/download"}) {
    seen[p];
  }
  Upstream up([&](int fd) {
    // Kept alive after "/ok", as an upstream keeps its connections: one that
    // closed right after its answer would race the agent's reuse of the
    // connection for the next case, and a POST that meets that close is
    // (rightly) not sent again.
    std::string path;
    for (;;) {
      std::string head = ReadHead(fd);
      if (head.empty()) {
        return;
      }
      path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      if (path != "/ok") {
        break;
      }
      SendAll(fd, kOk);
    }
    auto& o = seen.at(path);
    o.asked.Set();
    if (path == "/download") {
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n");
      std::string block(64 * 1024, 'd');
      while (SendAll(fd, block)) {
        o.bytes += block.size();
      }
    } else {
      // "/hang" never answers; "/upload" reads the body it was promised.
      char buf[16384];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        o.bytes += static_cast<std::size_t>(n);
      }
    }
    o.ended.Set();
  });
  start({{"shop.example", up.Port()}});

  struct Case {
    std::string path;
    std::string request;
    std::size_t clientReads;  // bytes of the response the client reads before it leaves
  };
  const std::string upload(256 * 1024, 'u');
  const Case cases[] = {
      {"/hang", getRequest("/hang"), 0},
      {"/upload", "POST /upload HTTP/1.1\r\nHost: shop.example\r\nContent-Length: 10000000\r\n\r\n" + upload,
       0},
      {"/download", getRequest("/download"), 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = Dial(port_);
    SendAll(fd, c.request);
    if (c.clientReads > 0) {
      EXPECT_EQ(ReadN(fd, c.clientReads).size(), c.clientReads);
    } else {
      EXPECT_TRUE(seen.at(c.path).asked.WaitFor(5s)) << "the request never reached the upstream";
    }
    close(fd);
    EXPECT_TRUE(seen.at(c.path).ended.WaitFor(5s)) << "the upstream connection stayed open";
    EXPECT_EQ(statusOf(sendRequest(getRequest("/ok"))), "200");
  }
  EXPECT_GE(seen.at("/upload").bytes.load(), 1u);
  EXPECT_LT(seen.at("/upload").bytes.load(), 10000000u);
}

// A client that leaves before the response head arrives is logged with the
// cancellation, also when the upstream answers soon after, before the
// agent's client-gone watch would have started.
TEST_F(Faults, ClientGoneBeforeAQuickHeadIsLoggedAsCancelled) {
  testsupport::Event asked;
  testsupport::Event answered;
  Upstream up([&](int fd) {
    if (ReadHead(fd).empty()) {
      return;
    }
    asked.Set();
    std::this_thread::sleep_for(300ms);  // answers soon, but after the client left
    SendAll(fd, kOk);
    answered.Set();
  });
  start({{"shop.example", up.Port()}});
  int fd = Dial(port_);
  SendAll(fd, getRequest("/soon"));
  ASSERT_TRUE(asked.WaitFor(5s)) << "the request never reached the upstream";
  close(fd);
  ASSERT_TRUE(answered.WaitFor(5s));
  const std::string want =
      "proxy error: host=\"shop.example\" target=\"127.0.0.1:" + std::to_string(up.Port()) +
      "\" error=context canceled";
  EXPECT_TRUE(agent_->WaitForStderr(want, 2s)) << agent_->Stderr();
  EXPECT_EQ(statusOf(sendRequest(getRequest("/ok"))), "200");
}

// An upstream that answers before it has the request body, while the
// client's body has stalled: the response reaches the client whole, and the
// exchange ends with it. The body read the upstream's request writer was
// waiting in ends then too, so the connection closes at once rather than
// when that read's deadline (a minute) passes.
TEST_F(Faults, EarlyAnswerWhileTheClientsBodyStallsEndsTheExchangeAtOnce) {
  Upstream up([&](int fd) {
    if (ReadHead(fd).empty()) {
      return;
    }
    SendAll(fd, kOk);
    char buf[16384];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  start({{"shop.example", up.Port()}});
  int fd = Dial(port_);
  SendAll(fd, "POST /up HTTP/1.1\r\nHost: shop.example\r\nContent-Length: 100000\r\n\r\n0123456789");
  const std::string resp = ReadResponse(fd);
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 ", 0), 0u) << resp;
  EXPECT_EQ(BodyOf(resp), "ok");
  // The rest of the body never comes: the agent ends the connection.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1) << "the connection was left to the body's deadline";
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  close(fd);
  // And serves on.
  EXPECT_EQ(BodyOf(sendRequest("GET / HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n")), "ok");
}

// A tunnel whose one side stops reading while the other keeps sending: the
// agent holds no more than its buffers, the sender is held back.
TEST_F(Faults, StalledTunnelPeerHoldsBackTheSenderNotTheAgentsMemory) {
  testsupport::Event stop;
  std::atomic<std::size_t> upstreamSent{0};
  Upstream up([&](int fd) {
    std::string head = ReadHead(fd);
    SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    if (head.find("GET /to-client ") == 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      sendUntil(fd, stop, upstreamSent);
    } else {
      stop.WaitFor(30s);  // reads nothing
    }
  });
  start({{"chat.example", up.Port()}});
  const long rssBefore = rssKiB(agent_->Pid());

  // Upstream to client: the client reads the 101 head and then nothing.
  int down = Dial(port_);
  SendAll(
      down,
      "GET /to-client HTTP/1.1\r\nHost: chat.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(statusOf(ReadHead(down)), "101");
  // Client to upstream: the client sends as fast as it can, the upstream reads nothing.
  int upward = Dial(port_);
  SendAll(
      upward,
      "GET /to-upstream HTTP/1.1\r\nHost: chat.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(statusOf(ReadHead(upward)), "101");
  fcntl(upward, F_SETFL, fcntl(upward, F_GETFL) | O_NONBLOCK);
  std::size_t clientSent = 0;
  std::string block(64 * 1024, 'y');
  auto until = std::chrono::steady_clock::now() + 1500ms;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    ssize_t n = send(upward, block.data(), block.size(), MSG_NOSIGNAL);
    if (n > 0) {
      clientSent += static_cast<std::size_t>(n);
    } else {
      // Until the agent takes bytes again, or the time is up.
      pollfd p{upward, POLLOUT, 0};
      poll(&p, 1,
           static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1);
    }
  }
  const long rssAfter = rssKiB(agent_->Pid());
  stop.Set();
  close(down);
  close(upward);

  // Socket buffers on both sides of the agent hold a few MiB at most; an
  // agent that queued whatever arrived would take in hundreds of MiB here.
  EXPECT_LT(upstreamSent.load(), 64u << 20);
  EXPECT_LT(clientSent, 64u << 20);
  EXPECT_LT(rssAfter - rssBefore, 32 * 1024)
      << "RSS before " << rssBefore << " KiB, after " << rssAfter << " KiB";
  EXPECT_GT(upstreamSent.load(), 0u);
  EXPECT_GT(clientSent, 0u);
}

// Upstreams that send part of a long body and then fall silent, many at
// once: each response copy waits for more, and a copy that waits holds no
// copy buffer (32 KiB each). Only the bytes in flight take memory.
TEST_F(Faults, CopiesWaitingOnSilentUpstreamsHoldNoBuffer) {
#if defined(AGENT_PLAIN_ASIO)
  GTEST_SKIP() << "Asio's own reads do not tell when a socket is empty";
#endif
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed blocks back and pads each, so the agent's RSS "
                  "does not show a buffer given back";
#endif
  constexpr int kClients = 300;
  constexpr std::size_t kSent = 40 * 1024;  // more than one buffer's worth: every page of it is written
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n";
  Upstream up([&](int fd) {
    if (ReadHead(fd).empty()) {
      return;
    }
    SendAll(fd, head);
    std::this_thread::sleep_for(20ms);  // the head is read alone, the body straight into the copy's buffer
    SendAll(fd, std::string(kSent, 'x'));
    ReadAll(fd);  // silent until the agent lets go
  });
  start({{"shop.example", up.Port()}});
  std::vector<int> clients;
  clients.push_back(Dial(port_));
  SendAll(clients[0], getRequest("/warm-up"));
  ASSERT_EQ(statusOf(ReadHead(clients[0])), "200");
  ASSERT_EQ(ReadN(clients[0], kSent).size(), kSent);
  const long rssBefore = rssKiB(agent_->Pid());

  for (int i = 1; i <= kClients; ++i) {
    clients.push_back(Dial(port_));
    ASSERT_GE(clients.back(), 0);
    SendAll(clients.back(), getRequest("/silent-after-40k"));
  }
  for (int i = 1; i <= kClients; ++i) {
    ASSERT_EQ(statusOf(ReadHead(clients[i])), "200") << "client " << i;
    ASSERT_EQ(ReadN(clients[i], kSent).size(), kSent) << "client " << i;
  }
  const long rssAfter = rssKiB(agent_->Pid());
  for (int fd : clients) {
    close(fd);
  }

  // What each waiting exchange holds (both connections' state and read
  // buffers, the coroutines' frames) comes to about 20 KiB; a copy buffer
  // held by each, written through, would add 32 KiB more (about 55 KiB per
  // exchange in all, as measured with the copies holding theirs).
  EXPECT_LT(rssAfter - rssBefore, kClients * 32)
      << "RSS before " << rssBefore << " KiB, after " << rssAfter << " KiB";
}

// A request body that comes after its head, on a connection the client
// keeps: the agent counts every byte of it however it reads them (in the
// turn they are there, or through the reactor), so all of it reaches the
// upstream and the next request on the connection is read as a request,
// not as more of the body.
TEST_F(Faults, BodyAfterItsHeadIsCountedAndTheNextRequestFollows) {
  constexpr std::size_t kBody = 200 * 1024;
  std::atomic<std::size_t> upstreamBody{0};
  Upstream up([&](int fd) {
    for (std::string head = ReadHead(fd); !head.empty(); head = ReadHead(fd)) {
      if (head.rfind("POST ", 0) == 0) {
        upstreamBody += ReadN(fd, kBody).size();
      }
      SendAll(fd, kOk);
    }
  });
  start({{"shop.example", up.Port()}});
  int fd = Dial(port_);
  SendAll(fd,
          "POST /up HTTP/1.1\r\nHost: shop.example\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
  // The head is read on its own; the body waits in the socket for the
  // transport's writer.
  std::this_thread::sleep_for(50ms);
  SendAll(fd, std::string(kBody, 'b'));
  EXPECT_EQ(statusOf(ReadResponse(fd)), "200");
  SendAll(fd, getRequest("/next"));
  EXPECT_EQ(statusOf(ReadResponse(fd)), "200");
  EXPECT_EQ(upstreamBody.load(), kBody);
  close(fd);
}

// A body that comes as fast as the agent can pass it on, through an agent
// with a single event loop: the copy moves bytes in the same turn while they
// keep coming, but not for ever, so the loop's other connections still have
// their turn and a small request beside it is answered at once.
TEST_F(Faults, BodyThatNeverPausesLeavesTheEventLoopToOthers) {
  // The agent runs one event loop per CPU it may use: it is started bound
  // to one, once, for both cases.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> upstreamGot{0};  // bytes of the endless request body the upstream read
  // A kept-alive connection of the first case may carry the second's
  // endless request: each head is looked at.
  Upstream up([&](int fd) {
    for (std::string head = ReadHead(fd); !head.empty(); head = ReadHead(fd)) {
      if (head.rfind("GET /endless ", 0) == 0) {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n");
        const std::string block(256 * 1024, 'e');
        while (!stop && SendAll(fd, block)) {
        }
        return;
      }
      if (head.rfind("POST /endless ", 0) == 0) {
        std::string buf(256 * 1024, '\0');
        while (!stop) {
          ssize_t n = recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) {
            return;
          }
          upstreamGot += static_cast<std::size_t>(n);
        }
        return;
      }
      SendAll(fd, kOk);
    }
  });
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mine)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  start({{"shop.example", up.Port()}});
  ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);

  // The endless body one way or the other: the upstream's answer to the
  // client, or the client's request body to the upstream.
  for (const bool request : {false, true}) {
    SCOPED_TRACE(request ? "request body" : "response body");
    stop = false;
    upstreamGot = 0;
    int big = Dial(port_);
    std::atomic<std::size_t> clientGot{0};
    testsupport::Event flowing;  // the first 8 MiB went by
    std::thread mover;
    if (request) {
      SendAll(big, "POST /endless HTTP/1.1\r\nHost: shop.example\r\nContent-Length: 1099511627776\r\n\r\n");
      mover = std::thread([&] {
        const std::string block(256 * 1024, 'p');
        while (!stop && SendAll(big, block)) {
          if (upstreamGot >= (8u << 20)) {
            flowing.Set();
          }
        }
      });
    } else {
      SendAll(big, getRequest("/endless"));
      ASSERT_EQ(statusOf(ReadHead(big)), "200");
      mover = std::thread([&] {
        std::string buf(256 * 1024, '\0');
        while (!stop) {
          ssize_t n = recv(big, buf.data(), buf.size(), 0);
          if (n <= 0) {
            return;
          }
          clientGot += static_cast<std::size_t>(n);
          if (clientGot >= (8u << 20)) {
            flowing.Set();
          }
        }
      });
    }
    (void)flowing.WaitFor(5s);  // the check below says if it never did
    const std::size_t before = request ? upstreamGot.load() : clientGot.load();

    int small = Dial(port_);
    auto worst = std::chrono::steady_clock::duration::zero();
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      SendAll(small, getRequest("/small"));
      const std::string res = ReadResponse(small);
      if (statusOf(res) == "200" && BodyOf(res) == "ok") {
        ++answered;
      }
      worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    }
    const std::size_t during = (request ? upstreamGot.load() : clientGot.load()) - before;
    const std::size_t total = request ? upstreamGot.load() : clientGot.load();
    stop = true;
    shutdown(big, SHUT_RDWR);
    mover.join();
    close(big);
    close(small);

    EXPECT_GT(total, 8u << 20) << "the long body did not flow";
    EXPECT_EQ(answered, 200);
    // How much of the long body went by while the small requests were
    // answered tells how long the copy kept the loop each time, whatever the
    // machine's load. Measured: about 0.65 MiB per small request, loaded or
    // not; with the copy moving bytes for as long as they come, 15-28 MiB.
    EXPECT_LT(during, std::size_t{200} * (4u << 20))
        << "MiB of the long body per small request: " << during / 200.0 / (1u << 20);
    // And none waits long: a few ms each, up to 110 ms with four tests and
    // three busy loops sharing one CPU; 40-150 ms with the copy moving bytes
    // for as long as they come, and seconds on a loop that never lets go.
    EXPECT_LT(worst, 1s) << "slowest small request: "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
  }
}

// More clients than the descriptor limit leaves room for: the agent stops
// accepting at its connection cap (the rest wait in the listen queue) instead
// of running out of descriptors, without a busy loop or a flood of log lines,
// and serves the waiting clients as slots come free. The cap leaves out what
// the agent holds open at start, its event loops' three descriptors per CPU
// among them: with a cap that counted only the limit, a machine of many
// cores ran out of descriptors under it.
TEST_F(Faults, ConnectionCapHoldsClientsInTheQueue) {
  Upstream up([](int fd) {
    while (!ReadHead(fd).empty()) {
      SendAll(fd, kOk);
    }
  });
  // Room for the event loops (three descriptors each, one loop per CPU) and
  // 48 more: about 10 others open at start, half of the rest kept back, and
  // some 10 client connections with an upstream each, whatever the machine.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const int maxFiles = 48 + 3 * CPU_COUNT(&cpus);
  start({{"shop.example", up.Port()}}, maxFiles);
  ASSERT_EQ(statusOf(sendRequest(getRequest("/before"))), "200");

  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    int fd = Dial(port_);  // past the cap these wait in the listen queue
    if (fd >= 0) {
      held.push_back(fd);
    }
  }
  ASSERT_EQ(held.size(), 100u);
  // Every held connection sends a request: the first ones, as many as the
  // cap lets in, are answered, the rest wait unanswered.
  for (int fd : held) {
    SendAll(fd, getRequest("/held"));
  }
  ASSERT_TRUE(agent_->WaitForStderr("http: connection limit of ", 5s)) << agent_->Stderr();
  const long cpuBefore = cpuTicks(agent_->Pid());
  const std::size_t logBefore = agent_->Stderr().size();
  std::this_thread::sleep_for(1s);
  const long cpuUsed = cpuTicks(agent_->Pid()) - cpuBefore;
  std::string logged = agent_->Stderr().substr(logBefore);
  // A spinning accept loop burns the whole second (100 ticks); waiting costs nothing.
  EXPECT_LT(cpuUsed, sysconf(_SC_CLK_TCK) / 5) << "CPU ticks in one second: " << cpuUsed;
  EXPECT_LE(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  std::string log = agent_->Stderr();
  const std::string capLine = "http: connection limit of ";
  const std::size_t at = log.find(capLine);
  ASSERT_NE(at, std::string::npos) << log;
  const int cap = std::atoi(log.c_str() + at + capLine.size());
  ASSERT_GE(cap, 1) << log;
  EXPECT_GE(cap, 5) << log;
  EXPECT_LE(cap, 20) << log;
  EXPECT_EQ(log.find("Accept error"), std::string::npos) << log;
  EXPECT_EQ(log.find("too many open files"), std::string::npos) << log;

  auto answered = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  int served = 0;
  for (int fd : held) {
    served += answered(fd) ? 1 : 0;
  }
  EXPECT_EQ(served, cap);

  // Closing the served ones lets the waiting ones in, in turn, until none
  // is left or none is let in for a few seconds.
  for (;;) {
    std::vector<pollfd> waiting;
    for (int& fd : held) {
      if (fd >= 0 && answered(fd)) {
        EXPECT_EQ(statusOf(ReadResponse(fd)), "200") << agent_->Stderr();
        close(fd);
        fd = -1;
      }
      if (fd >= 0) {
        waiting.push_back({fd, POLLIN, 0});
      }
    }
    if (waiting.empty() || poll(waiting.data(), waiting.size(), 3000) <= 0) {
      break;
    }
  }
  int left = 0;
  for (int fd : held) {
    if (fd >= 0) {
      ++left;
      close(fd);
    }
  }
  EXPECT_EQ(left, 0) << "clients never served";
  EXPECT_EQ(statusOf(sendRequest(getRequest("/after"))), "200");
}

// 1000 clients, 60 at a time, through a descriptor limit that leaves room
// for about 40 client connections: upstream connections kept for the next
// requests of a busy load stay within what the connection cap leaves for
// them (one per client connection, and those the cap keeps back), so no
// accept and no dial runs out of descriptors, and every request is answered.
TEST_F(Faults, ThousandClientsThroughASmallDescriptorLimit) {
  AgentSideConns held;
  Upstream up([&](int fd) {
    held.Arrived(fd);
    while (!ReadHead(fd).empty()) {
      SendAll(fd, kOk);
    }
    held.Left(fd);
  });
  start({{"shop.example", up.Port()}}, smallDescriptorLimit());
  ASSERT_EQ(statusOf(sendRequest(getRequest("/before"))), "200");

  constexpr int kThreads = 60;
  constexpr int kClientsEach = 17;  // 1020 clients
  constexpr int kRequests = 3;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int c = 0; c < kClientsEach; ++c) {
        int fd = Dial(port_);
        if (fd < 0) {
          continue;
        }
        for (int r = 0; r < kRequests; ++r) {
          if (!SendAll(fd, getRequest("/many")) || statusOf(ReadResponse(fd)) != "200") {
            break;
          }
          ok.fetch_add(1);
        }
        close(fd);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const std::string log = agent_->Stderr();
  // The load reaches the cap, which the agent logs once.
  const int cap = loggedCap(log);
  ASSERT_NE(cap, 0) << log;
  EXPECT_GE(cap, 20) << log;
  EXPECT_LE(cap, 60) << log;
  EXPECT_EQ(ok.load(), kThreads * kClientsEach * kRequests) << log.substr(0, 2000);
  EXPECT_EQ(log.find("too many open files"), std::string::npos) << log.substr(0, 2000);
  EXPECT_LE(held.Peak(), upstreamsWithin(cap)) << "upstream connections the agent held at once";
  EXPECT_EQ(statusOf(sendRequest(getRequest("/after"))), "200");
}

// Each event loop keeps idle upstream connections of its own, and a load
// that moves to another loop dials anew there while the first loop's wait
// idle. The loops take accepted clients in turn, so of a sequence of
// connections the k-th lands on loop k mod loops: each wave keeps only
// the clients of one loop (closing the others at once) and sends their
// requests together, which the upstream answers once all have come. Within
// the idle time of a burst, the waves' idle connections add up; they must
// stay within what the connection cap keeps back, or the next wave's dials
// (and accepts) find no descriptor.
TEST_F(Faults, IdleUpstreamsStayWithinTheCapsReserveAsTheLoadMovesBetweenLoops) {
  const int loops = cpusOfThisProcess();
  constexpr int kWaves = 4;
  constexpr int kPerWave = 30;  // below the cap (about 34); four waves need more than the limit has
  if (loops < kWaves) {
    GTEST_SKIP() << "needs " << kWaves << " event loops, has " << loops;
  }
  AgentSideConns held;
  std::mutex mu;
  std::condition_variable allCame;
  int came = 0;     // under mu: requests of the wave under way
  int answers = 0;  // under mu: waves let through
  Upstream up([&](int fd) {
    held.Arrived(fd);
    while (!ReadHead(fd).empty()) {
      {
        std::unique_lock lock(mu);
        const int wave = answers;
        if (++came == kPerWave) {
          came = 0;
          ++answers;
          allCame.notify_all();
        } else {
          allCame.wait_for(lock, 10s, [&] { return answers != wave; });
        }
      }
      SendAll(fd, kOk);
    }
    held.Left(fd);
  });
  start({{"shop.example", up.Port()}}, smallDescriptorLimit());
  int dialled = 0;
  int answered = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<int> clients;
    while (static_cast<int>(clients.size()) < kPerWave) {
      const int fd = Dial(port_);
      ASSERT_GE(fd, 0);
      if (dialled++ % loops == wave) {
        clients.push_back(fd);
      } else {
        close(fd);
      }
    }
    for (int fd : clients) {
      SendAll(fd, getRequest("/wave"));
    }
    for (int fd : clients) {
      answered += statusOf(ReadResponse(fd)) == "200" ? 1 : 0;
      close(fd);
    }
  }
  // Idle clients past the cap make the agent log the cap in force.
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    if (const int fd = Dial(port_); fd >= 0) {
      idle.push_back(fd);
    }
  }
  EXPECT_TRUE(agent_->WaitForStderr("http: connection limit of ", 5s));
  for (int fd : idle) {
    close(fd);
  }
  const std::string log = agent_->Stderr();
  const int cap = loggedCap(log);
  ASSERT_NE(cap, 0) << log;
  EXPECT_EQ(answered, kWaves * kPerWave) << log.substr(0, 2000);
  EXPECT_EQ(log.find("too many open files"), std::string::npos) << log.substr(0, 2000);
  EXPECT_LE(held.Peak(), upstreamsWithin(cap)) << "upstream connections the agent held at once";
}

// SIGTERM while several clients send requests in a loop: every request gets
// its own complete answer or sees its connection close; no answer comes twice
// or to the wrong request; the agent exits 0.
TEST_F(Faults, SigtermUnderLoadAnswersEachRequestAtMostOnce) {
  std::mutex mu;
  std::map<std::string, int> forwarded;  // path -> times the upstream saw it
  Upstream up([&](int fd) {
    for (;;) {
      std::string head = ReadHead(fd);
      if (head.empty()) {
        return;
      }
      std::string path = head.substr(4, head.find(' ', 4) - 4);
      {
        std::lock_guard lock(mu);
        ++forwarded[path];
      }
      std::this_thread::sleep_for(2ms);
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path);
    }
  });
  start({{"shop.example", up.Port()}});

  struct Tally {
    int answered = 0;
    int closed = 0;
    std::vector<std::string> wrong;
  };
  constexpr int kClients = 4;
  std::vector<Tally> tallies(kClients);
  std::counting_semaphore<> underWay(0);  // a client has had a few answers
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Tally& t = tallies[c];
      int fd = -1;
      for (int seq = 0; !stop; ++seq) {
        if (fd < 0) {
          fd = Dial(port_);
        }
        if (fd < 0) {
          break;  // no longer listening
        }
        std::string path = "/c" + std::to_string(c) + "-" + std::to_string(seq);
        std::string res;
        if (SendAll(fd, getRequest(path))) {
          res = ReadResponse(fd);
        }
        if (res.empty()) {
          ++t.closed;
          close(fd);
          fd = -1;
          continue;
        }
        if (statusOf(res) == "200" && BodyOf(res) == path) {
          if (++t.answered == 5) {
            underWay.release();
          }
        } else {
          t.wrong.push_back(path + " -> " + res);
        }
      }
      if (fd >= 0) {
        close(fd);
      }
    });
  }
  for (int c = 0; c < kClients; ++c) {
    EXPECT_TRUE(underWay.try_acquire_for(5s)) << "a client had no answers";
  }
  agent_->Signal(SIGTERM);
  int status = agent_->Wait(20s);
  stop = true;
  for (auto& t : clients) {
    t.join();
  }

  EXPECT_EQ(status, 0) << agent_->Stderr();
  int answered = 0;
  for (const auto& t : tallies) {
    answered += t.answered;
    EXPECT_TRUE(t.wrong.empty()) << t.wrong.front();
  }
  EXPECT_GT(answered, 0);
  std::lock_guard lock(mu);
  for (const auto& [path, times] : forwarded) {
    EXPECT_EQ(times, 1) << path;
  }
}

}  // namespace
}  // namespace e2e
