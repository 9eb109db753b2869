#pragma once
// Test helpers for the HTTP server: a handler from a lambda, a server on an
// ephemeral loopback port, a blocking shutdown, and a blocking raw client
// socket.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "internal/platform/http/server/server.hpp"

namespace httptest {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;

class FnHandler : public platform::http::Handler {
 public:
  using Fn = std::function<Task<void>(ResponseWriter&, Request&)>;
  explicit FnHandler(Fn fn) : fn_(std::move(fn)) {}
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override { co_await fn_(w, r); }

 private:
  Fn fn_;
};

// A handler that holds its request until the request is cancelled (or 10 s
// pass), then says whether it was cancelled and writes "late".
class HoldsUntilCancelled {
 public:
  FnHandler::Fn Handler() {
    return [this](ResponseWriter& w, Request& r) -> Task<void> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
      t.expires_after(std::chrono::seconds(10));
      auto id = r.cancel->Subscribe([&] { t.cancel(); });
      started_.set_value();
      co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      r.cancel->Unsubscribe(id);
      cancelled_.set_value(r.cancel->Cancelled());
      late_.set_value((co_await w.Write("late")).Message());
    };
  }
  void WaitStarted() { started_.get_future().wait(); }
  // Whether the request was cancelled, once the handler knows (3 s at most).
  bool Cancelled() {
    auto f = cancelled_.get_future();
    if (f.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << "the handler still waits";
      return false;
    }
    return f.get();
  }
  // What the handler's write after that returned ("" for success).
  std::string LateWrite() {
    auto f = late_.get_future();
    if (f.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << "the handler has not written";
      return "";
    }
    return f.get();
  }

 private:
  std::promise<void> started_;
  std::promise<bool> cancelled_;
  std::promise<std::string> late_;
};

// Runs the server's Shutdown on an event loop of this thread and gives its result.
inline platform::Error ShutdownNow(platform::http::Server& server,
                                   std::chrono::steady_clock::duration timeout) {
  boost::asio::io_context loop(1);
  auto f = boost::asio::co_spawn(loop, server.Shutdown(timeout), boost::asio::use_future);
  loop.run();
  return f.get();
}

class TestServer {
 public:
  explicit TestServer(FnHandler::Fn fn, std::function<void(platform::http::ServerSettings&)> tune = {});
  ~TestServer();
  std::uint16_t Port() const { return server_->Port(); }
  platform::http::Server& Server() { return *server_; }

 private:
  FnHandler handler_;
  std::unique_ptr<platform::http::Server> server_;
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  void Send(std::string_view data);
  // Reads until the peer closes; closed is false when 5 s passed first.
  std::string ReadAll(bool* closed = nullptr);
  // Reads until the received text contains marker (or the peer closes / 5 s pass).
  std::string ReadUntil(std::string_view marker);
  void ShutdownWrite();
  void Close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// Number of non-overlapping occurrences of needle in hay.
int Count(std::string_view hay, std::string_view needle);

// Whether a TCP connection to the loopback port can be opened.
inline bool CanConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

inline TestServer::TestServer(FnHandler::Fn fn, std::function<void(platform::http::ServerSettings&)> tune)
    : handler_(std::move(fn)) {
  platform::http::ServerSettings s;
  s.addr = "127.0.0.1:0";
  s.threads = 2;
  s.readHeaderTimeout = std::chrono::seconds(5);
  s.idleTimeout = std::chrono::seconds(5);
  if (tune) {
    tune(s);
  }
  server_ = std::make_unique<platform::http::Server>(s, handler_);
  auto err = server_->Listen();
  EXPECT_FALSE(err) << err.Message();
  err = server_->Serve();
  EXPECT_FALSE(err) << err.Message();
}

inline TestServer::~TestServer() {
  ShutdownNow(*server_, std::chrono::seconds(2));
  server_.reset();
}

inline RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  EXPECT_EQ(rc, 0) << "connect to port " << port;
}

inline RawClient::~RawClient() { Close(); }

inline void RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send failed";
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string RawClient::ReadAll(bool* closed) {
  std::string out = std::move(pending_);
  pending_.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (closed) {
      *closed = n == 0 || errno == ECONNRESET;
    }
    return out;
  }
}

inline std::string RawClient::ReadUntil(std::string_view marker) {
  std::string out = std::move(pending_);
  pending_.clear();
  char buf[16384];
  while (out.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

inline void RawClient::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

inline int Count(std::string_view hay, std::string_view needle) {
  int n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace httptest
