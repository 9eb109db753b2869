// Tunnels a previous process handed on, resumed under the connection cap,
// and a shutdown that hands tunnels to a store.

#include <fcntl.h>
#include <poll.h>

#include <mutex>
#include <vector>

#include "support/net.hpp"
#include "tests/platform/http/server/server_test_util.hpp"

namespace {

using namespace httptest;
using testsupport::TcpPair;
using namespace std::chrono_literals;
using platform::http::Server;
using platform::http::ServerSettings;

std::string readN(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Whether the peer closed within a second (bytes before the end are read away).
bool closedSoon(int fd) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) {
      return false;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      return true;
    }
  }
}

int portOf(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  name(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Keeps what it is given, as copies of the descriptors.
class FakeStore final : public platform::http::TunnelStore {
 public:
  void Keep(int a, int b) override {
    std::lock_guard lock(mu_);
    kept_.push_back({::fcntl(a, F_DUPFD_CLOEXEC, 0), ::fcntl(b, F_DUPFD_CLOEXEC, 0)});
  }
  std::vector<std::array<int, 2>> Kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }
  ~FakeStore() override {
    for (auto& p : kept_) {
      ::close(p[0]);
      ::close(p[1]);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::array<int, 2>> kept_;
};

struct ResumedServer {
  explicit ResumedServer(std::size_t cap, platform::http::TunnelStore* store = nullptr)
      : handler([](ResponseWriter&, Request&) -> Task<void> { co_return; }) {
    ServerSettings s;
    s.addr = "127.0.0.1:0";
    s.threads = 2;
    s.maxConnections = cap;
    s.tunnelStore = store;
    server = std::make_unique<Server>(s, handler);
  }
  FnHandler handler;
  std::unique_ptr<Server> server;
};

// Each resumed pair takes a place under the cap; the pairs beyond it are
// closed, and the others copy both ways with half-closes.
TEST(ServerTunnelTest, ResumedTunnelsKeepToTheCap) {
  ResumedServer srv(2);
  std::vector<std::array<int, 2>> pairs;
  std::vector<std::array<int, 2>> peers;
  for (int i = 0; i < 3; ++i) {
    auto [a, aPeer] = TcpPair();
    auto [b, bPeer] = TcpPair();
    pairs.push_back({a, b});
    peers.push_back({aPeer, bPeer});
  }
  EXPECT_EQ(srv.server->ResumeTunnels(pairs), 2u);
  ASSERT_FALSE(srv.server->Serve());
  EXPECT_TRUE(closedSoon(peers[2][0]));
  EXPECT_TRUE(closedSoon(peers[2][1]));
  for (int i = 0; i < 2; ++i) {
    auto [aPeer, bPeer] = peers[i];
    ASSERT_EQ(::write(aPeer, "there", 5), 5);
    EXPECT_EQ(readN(bPeer, 5), "there");
    ASSERT_EQ(::write(bPeer, "back", 4), 4);
    EXPECT_EQ(readN(aPeer, 4), "back");
    ::shutdown(aPeer, SHUT_WR);
    EXPECT_EQ(readN(bPeer, 1), "");  // the end came through
    ASSERT_EQ(::write(bPeer, "still", 5), 5);
    EXPECT_EQ(readN(aPeer, 5), "still");
  }
  EXPECT_FALSE(ShutdownNow(*srv.server, 2s));
  for (auto& p : peers) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

// A pair one of whose descriptors cannot be made a socket runs no tunnel:
// both are closed at once and its place under the cap goes back, whichever
// of the two it is.
TEST(ServerTunnelTest, ResumedPairThatCannotBeAssignedIsClosed) {
  constexpr int kNoDescriptor = 1 << 24;  // past any descriptor table
  for (int bad = 0; bad < 2; ++bad) {
    SCOPED_TRACE(bad == 0 ? "first unusable" : "second unusable");
    ResumedServer srv(1);
    auto [a, aPeer] = TcpPair();
    std::array<int, 2> pair = {a, a};
    pair[bad] = kNoDescriptor;
    const std::vector<std::array<int, 2>> pairs = {pair};
    EXPECT_EQ(srv.server->ResumeTunnels(pairs), 1u);
    ASSERT_FALSE(srv.server->Serve());
    EXPECT_TRUE(closedSoon(aPeer));
    // The one place under the cap is free again: a client is served.
    RawClient client(srv.server->Port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200"));
    EXPECT_FALSE(ShutdownNow(*srv.server, 2s));
    ::close(aPeer);
  }
}

// A shutdown with a store hands a tunnel on with nothing lost: what it had
// read reached the other side, the rest waits in the socket it kept. A
// tunnel whose writes cannot finish by the deadline is closed instead, and
// does not fail the shutdown.
TEST(ServerTunnelTest, ShutdownHandsTunnelsToTheStore) {
  FakeStore store;
  ResumedServer srv(8, &store);
  auto [a, aPeer] = TcpPair();
  auto [b, bPeer] = TcpPair();
  auto [c, cPeer] = TcpPair();
  auto [d, dPeer] = TcpPair();
  const std::vector<std::array<int, 2>> pairs = {{a, b}, {c, d}};
  ASSERT_EQ(srv.server->ResumeTunnels(pairs), 2u);
  ASSERT_FALSE(srv.server->Serve());

  // Flowing: 64 KiB go through, read on the far side as they come.
  const std::string chunk(65536, 'x');
  ASSERT_EQ(::write(aPeer, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  EXPECT_EQ(readN(bPeer, chunk.size()), chunk);
  // Stuck: dPeer reads nothing, so the copy to it stalls once the buffers fill.
  ::fcntl(cPeer, F_SETFL, O_NONBLOCK);
  // Until the copy has taken nothing for 100 ms.
  for (pollfd pfd{cPeer, POLLOUT, 0}; ::poll(&pfd, 1, 100) > 0 && pfd.revents == POLLOUT;) {
    (void)::write(cPeer, chunk.data(), chunk.size());
  }
  ASSERT_EQ(::write(aPeer, "tail", 4), 4);

  EXPECT_FALSE(ShutdownNow(*srv.server, 500ms));
  auto kept = store.Kept();
  ASSERT_EQ(kept.size(), 1u);
  // The pair kept is the flowing one, and "tail" is on one side or the other:
  // read by the tunnel and written out, or still in the kept socket.
  std::string through;
  pollfd p{bPeer, POLLIN, 0};
  if (::poll(&p, 1, 200) == 1) {
    through = readN(bPeer, 4);
  }
  if (through.empty()) {
    char buf[8] = {};
    const int facingA =
        portOf(kept[0][0], ::getpeername) == portOf(aPeer, ::getsockname) ? kept[0][0] : kept[0][1];
    ssize_t n = ::recv(facingA, buf, sizeof buf, MSG_DONTWAIT);
    through.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  EXPECT_EQ(through, "tail");
  EXPECT_TRUE(closedSoon(dPeer));
  srv.server.reset();
  for (int fd : {aPeer, bPeer, cPeer, dPeer}) {
    ::close(fd);
  }
}

}  // namespace
