#pragma once
// Test upstreams for the client transport: a blocking TCP server on
// 127.0.0.1 that runs a function per accepted connection on its own thread,
// and helpers to drive RoundTrip from an io_context.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/http/transport.hpp"

namespace transporttest {

// One accepted connection, read and written with blocking calls.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // Up to and including the blank line; "" at EOF before it.
  std::string ReadHead();
  // A whole request: the head, then a Content-Length body or a chunked body
  // (up to the end of its trailer section), as raw bytes.
  std::string ReadRequest();
  std::string ReadN(std::size_t n);
  // Waits up to `wait` for bytes or EOF: the bytes, "" on EOF, nullopt when nothing came.
  std::optional<std::string> ReadSome(std::chrono::milliseconds wait);
  void Write(const std::string& data);
  void Close();

 private:
  bool fill();
  int fd_;
  std::string buf_;
};

class Upstream {
 public:
  explicit Upstream(std::function<void(Peer&)> handler);
  ~Upstream();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Waits until the handlers of the connections accepted so far have returned.
  void Wait();

 private:
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::function<void(Peer&)> handler_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A port with nothing listening.
std::uint16_t ClosedPort();

// gzip of data.
std::string Gzip(const std::string& data);

// A request body from a list of pieces, with trailers.
class StringBody : public platform::http::Body {
 public:
  explicit StringBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  platform::http::Task<platform::Result<std::size_t>> Read(std::span<char> buf) override;
  const platform::http::Header& Trailer() const override { return trailer; }
  platform::http::Header trailer;

 private:
  std::vector<std::string> pieces_;
  std::size_t at_ = 0;
  std::size_t off_ = 0;
};

// What one exchange gave: the response and the whole body read in pieces of readSize.
struct Got {
  platform::Error err;
  int status = 0;
  platform::http::Header header;
  std::optional<std::uint64_t> contentLength;
  std::vector<std::string> trailerNames;
  std::string body;
  platform::Error bodyErr;
  platform::http::Header trailer;
};

boost::asio::awaitable<Got> Fetch(platform::http::Transport& t, platform::http::OutboundRequest& req,
                                  std::size_t readSize = 32768);

// Runs fn on a fresh io_context until it ends (or 20 s pass); false if it did not end.
bool RunClient(std::function<boost::asio::awaitable<void>()> fn);

// Definitions.

inline int ListenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline bool Peer::fill() {
  char tmp[4096];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

inline std::string Peer::ReadHead() {
  for (;;) {
    auto end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buf_.substr(0, end + 4);
      buf_.erase(0, end + 4);
      return head;
    }
    if (!fill()) return "";
  }
}

inline std::string Peer::ReadN(std::size_t n) {
  while (buf_.size() < n) {
    if (!fill()) break;
  }
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

inline std::string Peer::ReadRequest() {
  std::string head = ReadHead();
  if (head.empty()) return "";
  auto cl = head.find("\r\nContent-Length: ");
  if (cl != std::string::npos) {
    std::size_t n = std::stoul(head.substr(cl + 18));
    return head + ReadN(n);
  }
  if (head.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) return head;
  // Chunks, then the last chunk and its trailer section.
  std::string body;
  for (;;) {
    while (buf_.find("\r\n") == std::string::npos) {
      if (!fill()) return head + body + buf_;
    }
    auto eol = buf_.find("\r\n");
    std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
    if (size == 0) {
      while (buf_.find("\r\n\r\n", eol) == std::string::npos) {
        if (!fill()) return head + body + buf_;
      }
      auto end = buf_.find("\r\n\r\n", eol) + 4;
      body += buf_.substr(0, end);
      buf_.erase(0, end);
      return head + body;
    }
    std::string chunk = ReadN(eol + 2 + size + 2);
    body += chunk;
  }
}

inline std::optional<std::string> Peer::ReadSome(std::chrono::milliseconds wait) {
  if (!buf_.empty()) {
    std::string out;
    out.swap(buf_);
    return out;
  }
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  char tmp[4096];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return std::string();
  return std::string(tmp, static_cast<std::size_t>(n));
}

inline void Peer::Write(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

inline void Peer::Close() { ::shutdown(fd_, SHUT_RDWR); }

inline Upstream::Upstream(std::function<void(Peer&)> handler) : handler_(std::move(handler)) {
  listenFd_ = ListenLoopback(port_);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      accepted_.fetch_add(1);
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        Peer peer(fd);
        handler_(peer);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  });
}

inline void Upstream::Wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

inline Upstream::~Upstream() {
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::lock_guard lock(mu_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
}

inline std::uint16_t ClosedPort() {
  std::uint16_t port = 0;
  int fd = ListenLoopback(port);
  ::close(fd);
  return port;
}

inline std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline platform::http::Task<platform::Result<std::size_t>> StringBody::Read(std::span<char> buf) {
  if (at_ == pieces_.size()) co_return 0;
  const auto& p = pieces_[at_];
  std::size_t n = std::min(buf.size(), p.size() - off_);
  std::memcpy(buf.data(), p.data() + off_, n);
  off_ += n;
  if (off_ == p.size()) {
    ++at_;
    off_ = 0;
  }
  co_return n;
}

inline boost::asio::awaitable<Got> Fetch(platform::http::Transport& t, platform::http::OutboundRequest& req,
                                         std::size_t readSize) {
  Got g;
  auto r = co_await t.RoundTrip(req);
  if (!r) {
    g.err = r.error();
    co_return g;
  }
  auto& resp = **r;
  g.status = resp.status;
  g.header = resp.header;
  g.contentLength = resp.contentLength;
  g.trailerNames = resp.trailerNames;
  std::vector<char> buf(readSize);
  for (;;) {
    auto n = co_await resp.GetBody().Read(buf);
    if (!n) {
      g.bodyErr = n.error();
      break;
    }
    if (*n == 0) break;
    g.body.append(buf.data(), *n);
  }
  g.trailer = resp.GetBody().Trailer();
  co_return g;
}

inline bool RunClient(std::function<boost::asio::awaitable<void>()> fn) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await fn();
        done = true;
        // Idle pooled connections keep waits pending; they end with the io_context.
        io.stop();
      },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(20));
  return done;
}

}  // namespace transporttest
