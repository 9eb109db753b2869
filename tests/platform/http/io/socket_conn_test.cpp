#include "internal/platform/http/io/socket_conn.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace platform::http {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

bool fdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A connected pair on loopback: the Conn's socket, and its peer as a
// blocking Asio socket the test drives.
struct Pair {
  Pair() {
    Tcp::acceptor acceptor(ioc, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(mine);
  }

  // Runs task on the io_context until it is done (two seconds at most).
  template <class T>
  std::optional<T> Run(Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr, T v) { out = std::move(v); });
    ioc.restart();
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!out && std::chrono::steady_clock::now() < until) {
      ioc.run_one_for(100ms);
    }
    return out;
  }

  asio::io_context ioc{1};
  Tcp::socket mine{ioc};
  Tcp::socket peer{ioc};
};

// One Read of up to n bytes, as text, or the error's message.
Task<std::string> readText(Conn& c, std::size_t n) {
  std::vector<char> buf(n);
  auto got = co_await c.Read(buf);
  if (!got) {
    co_return "error: " + got.error().Message();
  }
  co_return std::string(buf.data(), *got);
}

// Writes all of s; the error's message, or "".
Task<std::string> writeText(Conn& c, const std::string& s) {
  auto err = co_await c.Write(s);
  co_return err ? err.Message() : "";
}

// The bytes read past a head come first, in reads as small as asked for;
// then the socket's; then the end of the stream reads as 0. An empty read
// takes nothing.
TEST(SocketConn, LeftoverFirstThenTheSocketThenTheEnd) {
  Pair p;
  auto c = NewSocketConn(std::move(p.mine), "abc");
  asio::write(p.peer, asio::buffer(std::string("xyz")));
  EXPECT_EQ(p.Run(readText(*c, 0)), "");
  EXPECT_EQ(p.Run(readText(*c, 2)), "ab");
  EXPECT_EQ(p.Run(readText(*c, 64)), "c") << "leftover and socket bytes were joined";
  EXPECT_EQ(p.Run(readText(*c, 64)), "xyz");
  p.peer.shutdown(Tcp::socket::shutdown_send);
  EXPECT_EQ(p.Run(readText(*c, 64)), "");
}

// StopReading ends a read that waits, and every read after it, with
// ErrReadStopped; the socket stays open for writing.
TEST(SocketConn, StopReadingEndsTheWaitingReadAndLaterOnes) {
  Pair p;
  auto c = NewSocketConn(std::move(p.mine), "");
  std::optional<std::string> pending;
  asio::co_spawn(p.ioc, readText(*c, 64), [&](std::exception_ptr, std::string v) { pending = std::move(v); });
  p.ioc.poll();
  ASSERT_FALSE(pending.has_value()) << *pending;
  c->StopReading();
  p.ioc.restart();
  p.ioc.run_for(1s);
  EXPECT_EQ(pending, "error: read stopped");
  EXPECT_EQ(p.Run(readText(*c, 64)), "error: read stopped");

  const std::string out = "still writable";
  auto wrote = p.Run(writeText(*c, out));
  EXPECT_EQ(wrote, "");
  std::array<char, 64> buf{};
  EXPECT_EQ(std::string(buf.data(), p.peer.read_some(asio::buffer(buf))), out);
}

// Write sends all; CloseWrite shuts the sending side only: the peer sees
// the end of the stream, and can still send.
TEST(SocketConn, WriteAndHalfClose) {
  Pair p;
  auto c = NewSocketConn(std::move(p.mine), "");
  const std::string big(256 * 1024, 'w');
  std::string got(big.size(), '\0');
  std::thread reader([&] {
    boost::system::error_code ec;
    asio::read(p.peer, asio::buffer(got), ec);
  });
  auto wrote = p.Run(writeText(*c, big));
  reader.join();
  EXPECT_EQ(wrote, "");
  EXPECT_EQ(got, big);

  std::array<char, 64> buf{};
  EXPECT_TRUE(c->CloseWrite().Message().empty());
  boost::system::error_code ec;
  p.peer.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
  asio::write(p.peer, asio::buffer(std::string("back")));
  EXPECT_EQ(p.Run(readText(*c, 64)), "back");
}

// Release hands the descriptor out: the Conn no longer closes it. What the
// Conn holds (a place under a cap) goes only once the socket is closed.
TEST(SocketConn, ReleaseAndHold) {
  {
    Pair p;
    auto c = NewSocketConn(std::move(p.mine), "");
    const int fd = c->Release();
    ASSERT_GE(fd, 0);
    c.reset();
    EXPECT_TRUE(fdOpen(fd)) << "the released descriptor was closed";
    ::close(fd);
  }
  {
    Pair p;
    auto c = NewSocketConn(std::move(p.mine), "");
    c->Close();
    EXPECT_EQ(c->Release(), -1) << "a closed Conn released a descriptor";
  }
  {
    Pair p;
    const int fd = p.mine.native_handle();
    auto closedFirst = std::make_shared<std::optional<bool>>();
    std::shared_ptr<void> hold(nullptr, [fd, closedFirst](void*) { *closedFirst = !fdOpen(fd); });
    auto c = NewSocketConn(std::move(p.mine), "", std::move(hold));
    EXPECT_FALSE(closedFirst->has_value());
    c.reset();
    EXPECT_EQ(*closedFirst, std::optional<bool>(true)) << "the hold went before the socket closed";
  }
}

// Socket errors read as "<op> tcp: <reason>", the reason in lower case;
// a reset while reading is one.
TEST(SocketConn, SocketErrorsAreWordedLowerCase) {
  EXPECT_EQ(SocketError("read", asio::error::connection_reset).Message(),
            "read tcp: connection reset by peer");
  EXPECT_EQ(SocketError("write", asio::error::broken_pipe).Message(), "write tcp: broken pipe");

  Pair p;
  auto c = NewSocketConn(std::move(p.mine), "");
  p.peer.set_option(Tcp::socket::linger(true, 0));
  p.peer.close();
  EXPECT_EQ(p.Run(readText(*c, 64)), "error: read tcp: connection reset by peer");
}

}  // namespace
}  // namespace platform::http
