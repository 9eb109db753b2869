#include "internal/platform/http/io/read_some.hpp"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "internal/platform/http/io/new_socket.hpp"

namespace {

// Receives on one socket, counted where every receive in this process
// goes: the C library's recvmsg, which Asio's reads and ours both call.
std::atomic<int> countedFd{-1};
std::atomic<int> receives{0};

}  // namespace

extern "C" ssize_t recvmsg(int fd, msghdr* msg,
                           int flags) {  // NOLINT(readability-identifier-naming): the C library's
  using Fn = ssize_t (*)(int, msghdr*, int);
  static const auto kReal = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "recvmsg"));
  if (fd == countedFd.load()) {
    ++receives;
  }
  return kReal(fd, msg, flags);
}

namespace platform::http {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// An accepted socket with the receive hints on, its client a raw socket,
// and the socket's receives counted.
struct CountedConn {
  CountedConn() = default;
  CountedConn(const CountedConn&) = delete;
  CountedConn& operator=(const CountedConn&) = delete;
  ~CountedConn() {
    countedFd = -1;
    if (client >= 0) {
      ::close(client);
    }
  }

  void Open() {
    Tcp::acceptor acceptor(ioc, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(ConnectionOptions(acceptor.native_handle()));
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(acceptor.local_endpoint().port());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    acceptor.accept(socket);
    countedFd = socket.native_handle();
  }

  void Send(const std::string& bytes) const {
    ASSERT_EQ(::send(client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  // Sends bytes and handles their readiness event, so that no event is
  // left in the kernel to make the reactor try a read later.
  void SendAndSeeReady(const std::string& bytes) {
    Send(bytes);
    std::optional<error_code> ready;
    socket.async_wait(Tcp::socket::wait_read, [&](error_code ec) { ready = ec; });
    Run([&] { return ready.has_value(); });
    ASSERT_TRUE(ready.has_value() && !*ready) << "the socket never turned readable";
  }

  // Runs the io_context until done() or two seconds have passed.
  template <class Done>
  void Run(Done done) {
    ioc.restart();
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      ioc.run_one_for(100ms);
    }
  }

  asio::io_context ioc{1};
  Tcp::socket socket{ioc};
  int client = -1;
  bool drained = false;
};

// Once a read has reported that it emptied the socket, the next read of an
// answer, and Asio's own read, wait for the socket's next readiness event
// without a receive; a ReadSome tries once more (a reset that came with the
// last bytes is seen only so); and a read that left bytes behind tries at
// once.
TEST(ReadSome, ReadAfterADrainedReadReceivesOnlyWhenItMay) {
  if (!reactor::kOwnOps) {
    GTEST_SKIP() << "Asio's own reads know nothing of a drained socket";
  }
  enum class Next { kReadNext, kReadSome, kAsio };
  struct Case {
    std::string name;
    std::size_t firstRead;  // what the first read takes of "abc"
    Next next;
    int receivesBeforeMore;  // receives by the second read before more bytes come
  };
  const Case cases[] = {
      {"ReadNext after a drained read", 64, Next::kReadNext, 0},
      {"Asio's read after a drained read", 64, Next::kAsio, 0},
      {"ReadSome after a drained read", 64, Next::kReadSome, 1},
      {"ReadNext after a read that left bytes", 1, Next::kReadNext, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountedConn conn;
    ASSERT_NO_FATAL_FAILURE(conn.Open());
    std::array<char, 64> buf{};
    ASSERT_NO_FATAL_FAILURE(conn.SendAndSeeReady("abc"));
    receives = 0;
    std::optional<std::size_t> first;
    ReadSome(conn.socket, conn.drained, asio::buffer(buf.data(), c.firstRead),
             [&](error_code ec, std::size_t n) { first = ec ? 0 : n; });
    conn.Run([&] { return first.has_value(); });
    ASSERT_EQ(first, c.firstRead == 64 ? 3U : 1U);
    EXPECT_EQ(receives.load(), 1);
    EXPECT_EQ(conn.drained, c.firstRead == 64);
    EXPECT_EQ(reactor::ReadinessSince(conn.socket), c.firstRead != 64);

    receives = 0;
    std::optional<std::string> second;
    auto got = [&](error_code ec, std::size_t n) {
      second = ec ? "error: " + ec.message() : std::string(buf.data(), n);
    };
    switch (c.next) {
      case Next::kReadNext:
        ReadNext(conn.socket, conn.drained, asio::buffer(buf), got);
        break;
      case Next::kReadSome:
        ReadSome(conn.socket, conn.drained, asio::buffer(buf), got);
        break;
      case Next::kAsio:
        conn.socket.async_read_some(asio::buffer(buf), got);
        break;
    }
    conn.ioc.restart();
    conn.ioc.poll();
    EXPECT_EQ(receives.load(), c.receivesBeforeMore);
    if (c.firstRead != 64) {
      conn.Run([&] { return second.has_value(); });
      EXPECT_EQ(second, "bc") << "the rest was not read at once";
    } else {
      EXPECT_FALSE(second.has_value()) << *second;
      conn.Send("d");
      conn.Run([&] { return second.has_value(); });
      EXPECT_EQ(second, "d");
    }
  }
}

// The readiness event of bytes that a read takes before the reactor has
// handled that event is dropped with them: handled after the read, it
// would make the next read try in vain. The read is queued before the
// bytes come, so that the reactor harvests their event first and the read
// runs before the event is handled.
TEST(ReadSome, ReadinessHarvestedBeforeADrainingReadIsDropped) {
  if (!reactor::kOwnOps) {
    GTEST_SKIP() << "Asio's own reads know nothing of a drained socket";
  }
  CountedConn conn;
  ASSERT_NO_FATAL_FAILURE(conn.Open());
  std::array<char, 64> buf{};
  std::optional<std::size_t> first;
  asio::post(conn.ioc, [&] {
    ReadSome(conn.socket, conn.drained, asio::buffer(buf),
             [&](error_code ec, std::size_t n) { first = ec ? 0 : n; });
  });
  conn.Send("abc");
  conn.Run([&] { return first.has_value(); });
  ASSERT_EQ(first, 3U);
  ASSERT_TRUE(conn.drained);

  receives = 0;
  std::optional<std::string> second;
  ReadNext(conn.socket, conn.drained, asio::buffer(buf), [&](error_code ec, std::size_t n) {
    second = ec ? "error: " + ec.message() : std::string(buf.data(), n);
  });
  conn.ioc.restart();
  conn.ioc.poll();
  EXPECT_EQ(receives.load(), 0);
  EXPECT_FALSE(second.has_value());
  conn.Send("d");
  conn.Run([&] { return second.has_value(); });
  EXPECT_EQ(second, "d");
}

#if !defined(AGENT_PLAIN_ASIO) && AGENT_REACTOR_THREAD_CHECKS
// Checked builds stop at the first touch of a socket's reactor state from a
// thread that may not touch it: the thread of another io_context, or, once
// the socket's io_context has its thread, any other.
TEST(ReactorThreadCheck, OtherThreadsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context mine(1);
        asio::io_context other(1);
        Tcp::socket s(mine);
        s.open(Tcp::v4());
        asio::post(other, [&] { reactor::ReadinessSince(s); });
        other.run();
      },
      "ReadinessSince: called on the thread of another io_context");
  EXPECT_DEATH(
      {
        asio::io_context ioc(1);
        Tcp::socket s(ioc);
        s.open(Tcp::v4());
        asio::post(ioc, [&] { reactor::FirstReadWaits(s); });
        std::thread([&] { ioc.run(); }).join();
        reactor::FirstReadWaits(s);
      },
      "FirstReadWaits: called off the thread that runs the socket's io_context");
}
#endif

}  // namespace
}  // namespace platform::http
