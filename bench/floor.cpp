// The least a proxied request costs on the agent's stack: Asio coroutines
// on one io_context and the agent's socket operations (its accept, its
// reads that tell the reactor when they emptied a socket, the send tried
// here and now), and nothing else. One coroutine per client connection
// reads a request (head, and a body by its Content-Length), writes it to
// a kept-alive upstream connection, reads the answer the same way and
// writes it back; the upstream connection goes back to a list of idle
// ones. No routing, no field rules, no limits, no deadlines: what
// bench/instr.sh measures of it is the stack's own share of a request,
// beside the agent's and its peers'.
//
//   floor LISTEN_PORT UPSTREAM_PORT      (both on 127.0.0.1; SIGINT or SIGTERM ends it)
//
// It understands only what the benchmark loads send: heads that fit one
// buffer, bodies framed by Content-Length, "Connection: close". Not a
// proxy: it shares the agent's io unit and nothing of its HTTP layer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/http/io/new_socket.hpp"
#include "internal/platform/http/io/read_some.hpp"
#include "internal/platform/http/io/send_now.hpp"

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;
using platform::http::AcceptSocket;
using platform::http::ReadNext;
using platform::http::ReadSome;
using platform::http::SendNow;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBufferSize = 32768;

// An upstream connection and the read flag its reads keep.
struct Upstream {
  Tcp::socket sock;
  bool drained = false;
};

struct Floor {
  asio::io_context ctx{1};
  Tcp::acceptor acceptor{ctx};
  Tcp::endpoint upstream;
  std::vector<Upstream> idle;
  // Buffers of connections that ended, for the next ones: a buffer in the
  // coroutine's frame would make the frame too large for Asio to recycle.
  std::vector<std::unique_ptr<char[]>> buffers;
};

// A connection's buffer, taken from those given back.
class Buffer {
 public:
  explicit Buffer(Floor& f) : f_(f) {
    if (f.buffers.empty()) {
      data_ = std::make_unique<char[]>(kBufferSize);
    } else {
      data_ = std::move(f.buffers.back());
      f.buffers.pop_back();
    }
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { f_.buffers.push_back(std::move(data_)); }
  char* Data() { return data_.get(); }

 private:
  Floor& f_;
  std::unique_ptr<char[]> data_;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// What the floor reads of a head: where it ends, its body's length and
// whether it asks to close.
struct Head {
  std::size_t size = 0;  // 0: not whole yet
  std::uint64_t bodyLength = 0;
  bool close = false;
};

// A request's "Connection: close" is for this hop: its name is overwritten
// in place (to one the upstream ignores), so that the upstream connection
// stays open as the agent's does.
Head scanHead(char* data, std::size_t size) {
  const std::string_view in(data, size);
  Head h;
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return h;
  }
  h.size = end + 4;
  std::size_t at = in.find("\r\n") + 2;
  while (at < end) {
    const std::size_t eol = in.find("\r\n", at);
    const std::string_view line = in.substr(at, eol - at);
    at = eol + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
    const std::string_view name = line.substr(0, colon);
    if (equalFold(name, "content-length")) {
      h.bodyLength = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (equalFold(name, "connection") && equalFold(value, "close")) {
      h.close = true;
      data[name.data() - in.data()] = 'X';
    }
  }
  return h;
}

// Takes an idle upstream connection, or dials a new one (blocking: only
// while the load ramps up).
bool takeUpstream(Floor& f, std::vector<Upstream>& mine) {
  if (!f.idle.empty()) {
    mine.push_back(std::move(f.idle.back()));
    f.idle.pop_back();
    return true;
  }
  Upstream u{Tcp::socket(f.ctx)};
  error_code ec;
  u.sock.connect(f.upstream, ec);
  if (ec) {
    return false;
  }
  u.sock.set_option(Tcp::no_delay(true));
  platform::http::ReceiveQueueHints(u.sock.native_handle());
  mine.push_back(std::move(u));
  return true;
}

// One coroutine for the whole connection, its requests and their answers:
// each message, a request (leg 0) or its answer (leg 1), is read until its
// head is whole, the first read of an answer with ReadNext (it answers one
// of ours just written) and of a request after the first with ReadNext too;
// then written on as it came, its body piece by piece. Every wait is an
// Asio operation awaited here: no coroutine frame but this one.
asio::awaitable<void> serve(Floor& f, Tcp::socket client) {
  Buffer buf(f);
  bool clientDrained = false;
  bool firstRequest = true;
  std::vector<Upstream> up;  // the connection this exchange holds: at most one
  up.reserve(1);
  for (;;) {
    Head head;
    bool close = false;
    for (int leg = 0; leg < 2; ++leg) {
      const bool answer = leg == 1;
      Tcp::socket& from = answer ? up.back().sock : client;
      bool& drained = answer ? up.back().drained : clientDrained;
      std::size_t have = 0;
      bool next = answer || !firstRequest;
      for (;;) {
        error_code ec;
        std::size_t n = 0;
        if (next) {
          std::tie(ec, n) =
              co_await ReadNext(from, drained, asio::buffer(buf.Data() + have, kBufferSize - have), kAwait);
          next = false;
        } else {
          std::tie(ec, n) =
              co_await ReadSome(from, drained, asio::buffer(buf.Data() + have, kBufferSize - have), kAwait);
        }
        if (ec || n == 0) {
          co_return;
        }
        have += n;
        head = scanHead(buf.Data(), have);
        if (head.size > 0) {
          break;
        }
        if (have == kBufferSize) {
          co_return;
        }
      }
      if (!answer) {
        close = head.close;
        if (!takeUpstream(f, up)) {
          co_return;
        }
      }
      Tcp::socket& to = answer ? client : up.back().sock;
      std::uint64_t left = head.size + head.bodyLength;
      for (;;) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(have, left));
        const asio::const_buffer piece(buf.Data(), chunk);
        error_code ec;
        const std::size_t sent = SendNow(to, &piece, 1, ec);
        if (ec) {
          co_return;
        }
        if (sent < chunk) {
          auto [wec, w] =
              co_await asio::async_write(to, asio::buffer(buf.Data() + sent, chunk - sent), kAwait);
          if (wec) {
            co_return;
          }
        }
        left -= chunk;
        if (left == 0) {
          break;
        }
        auto [rec, n] = co_await ReadSome(from, drained, asio::buffer(buf.Data(), kBufferSize), kAwait);
        if (rec || n == 0) {
          co_return;
        }
        have = n;
      }
    }
    f.idle.push_back(std::move(up.back()));
    up.pop_back();
    firstRequest = false;
    if (close) {
      co_return;  // the client asked to close after this answer
    }
  }
}

asio::awaitable<void> acceptLoop(Floor& f) {
  for (;;) {
    Tcp::socket peer(f.ctx);
    Tcp::endpoint from;
    auto [ec] = co_await AcceptSocket(f.acceptor, peer, from, kAwait);
    if (ec == asio::error::operation_aborted) {
      co_return;
    }
    if (!ec) {
      asio::co_spawn(f.ctx, serve(f, std::move(peer)), asio::detached);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor LISTEN_PORT UPSTREAM_PORT\n");
    return 2;
  }
  const auto loopback = asio::ip::address_v4::loopback();
  Floor f;
  f.upstream = Tcp::endpoint(loopback, static_cast<std::uint16_t>(std::atoi(argv[2])));
  const Tcp::endpoint listen(loopback, static_cast<std::uint16_t>(std::atoi(argv[1])));
  f.acceptor.open(listen.protocol());
  f.acceptor.set_option(Tcp::acceptor::reuse_address(true));
  f.acceptor.bind(listen);
  f.acceptor.listen(4096);
  platform::http::ConnectionOptions(f.acceptor.native_handle());
  asio::signal_set stop(f.ctx, SIGINT, SIGTERM);
  stop.async_wait([&f](const error_code&, int) { f.ctx.stop(); });
  asio::co_spawn(f.ctx, acceptLoop(f), asio::detached);
  f.ctx.run();
  return 0;
}
