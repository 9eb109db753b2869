/*
 * Serves a connected TCP socket as a Conn byte stream. Read looks at the leftover bytes first,
 * then at the stop flag, and only then at the socket, so a stop loses nothing that was read
 * before. StopReading works in two ways: the flag turns away later Reads, and the cancellation
 * signal ends one that is already waiting. Socket failures come back as Error values worded by
 * SocketError, not as exceptions.
 */
#include "internal/platform/http/io/socket_conn.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/http/io/read_some.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class SocketConn final : public Conn {
 public:
  SocketConn(asio::ip::tcp::socket s, std::string leftover, std::shared_ptr<void> hold)
      : socket_(std::move(s)), leftover_(std::move(leftover)), hold_(std::move(hold)) {}
  ~SocketConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<char> buf) override {
    if (buf.empty()) {
      co_return std::size_t{0};
    }
    // With "abcde" left over and a buf of 3, one Read gives "abc" (pos_ 3) and the next gives
    // "de", though buf has room for more.
    if (pos_ < leftover_.size()) {
      std::size_t n = std::min(buf.size(), leftover_.size() - pos_);
      std::memcpy(buf.data(), leftover_.data() + pos_, n);
      pos_ += n;
      if (pos_ == leftover_.size()) {
        // The swap frees the string's memory, which clear() would keep as long as the connection
        // lives.
        std::string().swap(leftover_), pos_ = 0;
      }
      co_return n;
    }
    if (stopped_) {
      co_return Fail(ErrReadStopped);
    }
    auto [ec, n] = co_await ReadSome(socket_, drained_, asio::buffer(buf.data(), buf.size()),
                                     asio::bind_cancellation_slot(stop_.slot(), kAwait));
    // Bytes come before ec and stopped_: they have left the socket, and failing here would lose
    // them.
    if (n > 0) {
      co_return n;
    }
    // Close aborts a waiting read too; without stopped_ that is reported as an ordinary read
    // error.
    if (stopped_ && ec == asio::error::operation_aborted) {
      co_return Fail(ErrReadStopped);
    }
    if (ec == asio::error::eof) {
      co_return std::size_t{0};
    }
    if (!ec) {
      co_return std::size_t{0};
    }
    co_return Fail(SocketError("read", ec));
  }

  Task<Error> Write(std::span<const char> data) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kAwait);
    (void)n;
    if (ec) {
      co_return SocketError("write", ec);
    }
    co_return Error{};
  }

  Error CloseWrite() override {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
      return SocketError("shutdown", ec);
    }
    return {};
  }

  void Close() override {
    // The overload taking ec does not throw, which matters because the destructor comes through
    // here, often after an earlier Close.
    boost::system::error_code ec;
    socket_.close(ec);
  }

  void StopReading() override {
    stopped_ = true;
    // A read waiting on the socket has taken nothing from it: it ends
    // aborted. One that took bytes has completed and keeps them.
    stop_.emit(asio::cancellation_type::terminal);
  }

  int Release() override {
    boost::system::error_code ec;
    if (!socket_.is_open()) {
      return -1;
    }
    // From here the socket holds no descriptor, so the destructor's Close leaves the caller's one
    // open.
    const int fd = socket_.release(ec);
    return ec ? -1 : fd;
  }

 private:
  asio::ip::tcp::socket socket_;
  std::string leftover_;
  std::shared_ptr<void> hold_;  // released after the socket closes
  std::size_t pos_ = 0;
  // Other code read the socket before: whether that left it empty is not
  // known, so the first read tries (see read_some.hpp).
  bool drained_ = true;
  bool stopped_ = false;  // StopReading was called
  asio::cancellation_signal stop_;
};

}  // namespace

std::unique_ptr<Conn> NewSocketConn(asio::ip::tcp::socket socket, std::string leftover,
                                    std::shared_ptr<void> hold) {
  return std::make_unique<SocketConn>(std::move(socket), std::move(leftover), std::move(hold));
}

Error SocketError(std::string_view op, const boost::system::error_code& ec) {
  std::string msg(op);
  msg += " tcp: ";
  msg += ErrorText(ec.message());
  return Error::New(std::move(msg));
}

}  // namespace platform::http
