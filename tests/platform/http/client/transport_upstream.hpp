#pragma once
// Helpers for the client transport's tests: the scripted upstream of the
// test support, request bodies, and driving RoundTrip from an io_context.

#include <zlib.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "internal/platform/http/client/transport.hpp"
#include "support/net.hpp"

namespace transporttest {

using testsupport::Peer;
using testsupport::Upstream;

// A port with nothing listening.
std::uint16_t ClosedPort();

// A GET of target from 127.0.0.1:port, Host "example.com".
platform::http::OutboundRequest GetRequest(std::uint16_t port, std::string target = "/");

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

// A body of "abc" then "def", the second piece only after a pause (none
// when it is 0).
class PausingBody : public platform::http::Body {
 public:
  explicit PausingBody(std::chrono::milliseconds pause) : pause_(pause) {}
  platform::http::Task<platform::Result<std::size_t>> Read(std::span<char> buf) override {
    if (part_ == 2) {
      co_return 0;
    }
    if (part_ == 1 && pause_.count() > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, pause_);
      auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        co_return platform::Fail(platform::Error::New("read cancelled"));
      }
    }
    std::string_view piece = part_++ == 0 ? "abc" : "def";
    std::copy(piece.begin(), piece.end(), buf.begin());
    co_return piece.size();
  }
  const platform::http::Header& Trailer() const override { return trailer_; }

 private:
  std::chrono::milliseconds pause_;
  int part_ = 0;
  platform::http::Header trailer_;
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

// What most tests set up: a scripted upstream, a transport with the
// settings the test tunes, and a GET of target aimed at the upstream,
// which the test may change before it is sent.
struct OneUpstream {
  explicit OneUpstream(std::function<void(Peer&)> script,
                       const std::function<void(platform::http::TransportSettings&)>& tune = {},
                       std::string target = "/");
  // Sends req once (its body read in pieces of readSize) and returns what came back.
  Got FetchOnce(std::size_t readSize = 32768);

  Upstream up;
  platform::http::Transport t;
  platform::http::OutboundRequest req;

 private:
  static platform::http::TransportSettings tuned(
      const std::function<void(platform::http::TransportSettings&)>& tune);
};

// Definitions.

inline std::uint16_t ClosedPort() { return testsupport::FreePort(); }

inline platform::http::OutboundRequest GetRequest(std::uint16_t port, std::string target) {
  platform::http::OutboundRequest req;
  req.port = port;
  req.method = "GET";
  req.target = std::move(target);
  req.host = "example.com";
  return req;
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
  if (at_ == pieces_.size()) {
    co_return 0;
  }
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
    if (*n == 0) {
      break;
    }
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

inline platform::http::TransportSettings OneUpstream::tuned(
    const std::function<void(platform::http::TransportSettings&)>& tune) {
  platform::http::TransportSettings s;
  if (tune) {
    tune(s);
  }
  return s;
}

inline OneUpstream::OneUpstream(std::function<void(Peer&)> script,
                                const std::function<void(platform::http::TransportSettings&)>& tune,
                                std::string target)
    : up(std::move(script)), t(tuned(tune)), req(GetRequest(up.Port(), std::move(target))) {}

inline Got OneUpstream::FetchOnce(std::size_t readSize) {
  Got g;
  EXPECT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> { g = co_await Fetch(t, req, readSize); }));
  return g;
}

}  // namespace transporttest
