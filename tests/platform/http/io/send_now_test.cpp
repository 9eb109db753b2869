#include "internal/platform/http/io/send_now.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

namespace platform::http {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// A connected pair on loopback: the socket SendNow writes to, and its peer.
struct Pair {
  Pair() {
    Tcp::acceptor acceptor(ioc, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(mine);
    // Small buffers: a peer that reads nothing fills them soon.
    mine.set_option(asio::socket_base::send_buffer_size(4096));
    peer.set_option(asio::socket_base::receive_buffer_size(4096));
  }
  // Exactly n bytes from the peer.
  std::string Read(std::size_t n) {
    std::string got(n, '\0');
    asio::read(peer, asio::buffer(got));
    return got;
  }

  asio::io_context ioc{1};
  Tcp::socket mine{ioc};
  Tcp::socket peer{ioc};
};

std::vector<asio::const_buffer> buffers(const std::vector<std::string>& pieces) {
  std::vector<asio::const_buffer> out;
  for (const auto& p : pieces) {
    out.emplace_back(p.data(), p.size());
  }
  return out;
}

TEST(SendNow, SendsThePiecesInOrderAtMostEight) {
#if defined(AGENT_PLAIN_ASIO)
  GTEST_SKIP() << "built to leave every send to Asio";
#endif
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;  // what arrives
  } cases[] = {
      {"one piece", {"hello"}, "hello"},
      {"pieces in order, an empty one among them", {"GET ", "", "/ ", "HTTP/1.1\r\n"}, "GET / HTTP/1.1\r\n"},
      {"eight pieces", {"1", "2", "3", "4", "5", "6", "7", "8"}, "12345678"},
      {"the ninth and later wait for the next send",
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       "12345678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const auto bufs = buffers(c.pieces);
    boost::system::error_code ec;
    const std::size_t sent = SendNow(p.mine, bufs.data(), bufs.size(), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(sent, c.want.size());
    EXPECT_EQ(p.Read(sent), c.want);
  }
}

// A socket that takes nothing more is no error: 0 and a clear code, for the
// writer to go on to Asio's write; a failed send is one.
TEST(SendNow, FullSocketTakesNothingAndAFailedSendSaysWhy) {
#if defined(AGENT_PLAIN_ASIO)
  GTEST_SKIP() << "built to leave every send to Asio";
#endif
  Pair p;
  const std::string block(64 * 1024, 'x');
  const asio::const_buffer buf(block.data(), block.size());
  boost::system::error_code ec;
  std::size_t total = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::size_t sent = SendNow(p.mine, &buf, 1, ec);
    ASSERT_FALSE(ec) << ec.message();
    if (sent == 0) {
      break;
    }
    total += sent;
  }
  EXPECT_GT(total, 0u);
  EXPECT_LT(total, 1000 * block.size()) << "the socket never filled";
  EXPECT_EQ(SendNow(p.mine, &buf, 1, ec), 0u);
  EXPECT_FALSE(ec) << "a full socket reported as an error: " << ec.message();

  // The peer resets: the next send fails with its reason.
  p.peer.set_option(asio::socket_base::linger(true, 0));
  p.peer.close();
  std::size_t sent = 1;
  for (int i = 0; i < 100 && !ec; ++i) {
    sent = SendNow(p.mine, &buf, 1, ec);
  }
  EXPECT_EQ(sent, 0u);
  EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe) << ec.message();
}

}  // namespace
}  // namespace platform::http
