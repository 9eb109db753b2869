#include "internal/platform/http/io/new_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/platform/http/io/read_some.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

int optionOf(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// What every socket the agent makes must be without further calls:
// non-blocking and close-on-exec from the start. Asio's own calls make it
// non-blocking only before its first operation.
void expectNonBlockingCloseOnExec(int fd) {
  if (!reactor::kOwnOps) {
    return;
  }
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

Tcp::acceptor listenOnLoopback(asio::io_context& ioc) {
  Tcp::acceptor a(ioc, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  EXPECT_TRUE(ConnectionOptions(a.native_handle()));
  return a;
}

// A client that sent its request before the accept: the accepted socket
// carries the listener's options, knows its peer, and its first read
// (which waits for the socket's first event rather than try) gets what
// was already there.
TEST(NewSocket, AcceptedSocketServesWhatCameBeforeTheAccept) {
  asio::io_context ioc(1);
  auto acceptor = listenOnLoopback(ioc);

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(acceptor.local_endpoint().port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string sent = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(client, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  sockaddr_in self{};
  socklen_t selfLen = sizeof self;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&self), &selfLen), 0);

  Tcp::socket peer(ioc);
  Tcp::endpoint from;
  std::optional<error_code> accepted;
  AcceptSocket(acceptor, peer, from, [&](error_code ec) { accepted = ec; });
  ioc.run_for(2s);
  ASSERT_TRUE(accepted.has_value()) << "no accept";
  ASSERT_FALSE(*accepted) << accepted->message();
  EXPECT_EQ(from.port(), ntohs(self.sin_port));
  expectNonBlockingCloseOnExec(peer.native_handle());
  EXPECT_EQ(optionOf(peer.native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(optionOf(peer.native_handle(), SOL_TCP, TCP_INQ), 1);

  std::array<char, 64> buf{};
  bool drained = false;
  std::optional<std::size_t> got;
  ReadSome(peer, drained, asio::buffer(buf), [&](error_code, std::size_t n) { got = n; });
  ioc.restart();
  ioc.run_for(2s);
  ASSERT_TRUE(got.has_value()) << "the first read never completed";
  EXPECT_EQ(std::string(buf.data(), *got), sent);
  EXPECT_EQ(drained, reactor::kOwnOps);
  ::close(client);
}

// Connects to a listening port and to one that refuses, each answered
// through the reactor as Asio's own connect is.
TEST(NewSocket, ConnectOutcomes) {
  asio::io_context ioc(1);
  auto listening = listenOnLoopback(ioc);
  std::uint16_t refusing = 0;
  {
    Tcp::acceptor closed(ioc, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    refusing = closed.local_endpoint().port();
  }
  struct Case {
    std::string name;
    std::uint16_t port;
    error_code want;
  };
  for (const Case& c : {Case{"listening", listening.local_endpoint().port(), {}},
                        Case{"refusing", refusing, asio::error::connection_refused}}) {
    SCOPED_TRACE(c.name);
    Tcp::socket s(ioc);
    ASSERT_FALSE(OpenSocket(s, Tcp::v4()));
    expectNonBlockingCloseOnExec(s.native_handle());
    std::optional<error_code> done;
    ConnectSocket(s, Tcp::endpoint(asio::ip::address_v4::loopback(), c.port),
                  [&](error_code ec) { done = ec; });
    EXPECT_FALSE(done.has_value()) << "completed within the call";
    ioc.restart();
    ioc.run_for(2s);
    ASSERT_TRUE(done.has_value()) << "no completion";
    EXPECT_EQ(*done, c.want) << done->message();
  }
  // The connection that succeeded is a real one: the listener has it.
  Tcp::socket server(ioc);
  error_code ec;
  listening.accept(server, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// A connect that the handshake does not finish within the call (the
// listener's queue is full, so its first SYN is dropped) waits for the
// socket to turn writable, and completes when the listener takes it.
TEST(NewSocket, ConnectUnderWayCompletesWhenTheHandshakeDoes) {
  asio::io_context ioc(1);
  Tcp::acceptor listening(ioc);
  listening.open(Tcp::v4());
  listening.bind(Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  listening.listen(0);  // room for one connection waiting to be accepted
  const Tcp::endpoint to = listening.local_endpoint();
  Tcp::socket first(ioc);
  first.connect(to);  // fills the queue

  Tcp::socket s(ioc);
  ASSERT_FALSE(OpenSocket(s, Tcp::v4()));
  std::optional<error_code> done;
  ConnectSocket(s, to, [&](error_code ec) { done = ec; });
  ioc.run_for(300ms);
  ASSERT_FALSE(done.has_value()) << "completed with the queue full: " << done->message();

  Tcp::socket taken(ioc);
  listening.accept(taken);  // room again: the SYN sent again gets through
  ioc.restart();
  ioc.run_for(5s);
  ASSERT_TRUE(done.has_value()) << "no completion";
  EXPECT_FALSE(*done) << done->message();
  error_code ec;
  s.remote_endpoint(ec);
  EXPECT_FALSE(ec) << "not connected: " << ec.message();
}

}  // namespace
}  // namespace platform::http
