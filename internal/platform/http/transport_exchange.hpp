#pragma once
// One request/response exchange on one upstream connection: the response
// parser (body bytes go straight into the caller's buffer, inflated there for
// gzip), the request writer that runs beside the response reader, and the
// shared state that decides whether the connection may be pooled afterwards.
// Single-threaded: everything runs on the io_context of the caller.

#include <zlib.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "internal/platform/http/transport_pool.hpp"

namespace platform::http::detail {

struct Exchange;

class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  explicit ResponseParser(Exchange& x) : x_(x) {}
  int status = 0;
  int version = 11;
  std::string reason;
  Header header;
  bool headerDone = false;
  // Where body bytes go during one put().
  std::span<char> out;
  std::size_t produced = 0;

 private:
  using sv = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, sv, sv, int, boost::system::error_code&) override {}
  void on_response_impl(int code, sv reason, int version, boost::system::error_code&) override;
  void on_field_impl(boost::beast::http::field, sv name, sv value, boost::system::error_code&) override;
  void on_header_impl(boost::system::error_code&) override { headerDone = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(sv body, boost::system::error_code& ec) override {
    return consume({body.data(), body.size()}, ec);
  }
  void on_chunk_header_impl(std::uint64_t, sv, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv body, boost::system::error_code& ec) override {
    return consume({body.data(), body.size()}, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}
  std::size_t consume(std::string_view body, boost::system::error_code& ec);
  Exchange& x_;
};

struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(std::shared_ptr<TransportShared> shared, Pool& pool, std::shared_ptr<UpConn> conn);
  ~Exchange();

  std::shared_ptr<TransportShared> shared;
  Pool& pool;
  std::shared_ptr<UpConn> conn;
  bool isHead = false;

  // Request side.
  Body* reqBody = nullptr;
  std::optional<std::uint64_t> reqLength;
  bool expectContinue = false;
  boost::asio::steady_timer continueGate;  // the writer waits on it for "100 Continue"
  bool gotContinue = false;
  bool skipBody = false;  // a final response came before the body was sent
  bool writerRunning = false;
  bool writeDone = false;
  boost::asio::steady_timer writeGate;  // cancelled when the writer ends
  Error writeErr;
  boost::asio::cancellation_signal writerCancel;

  // Response side.
  boost::asio::steady_timer headTimer;
  bool headDone = false;
  bool timedOut = false;
  bool cancelled = false;
  bool gotResponseBytes = false;
  std::optional<ResponseParser> parser;
  bool bodyDone = false;
  Error bodyErr;
  Header trailer;

  // Transparent gzip.
  bool inflating = false;
  bool zInit = false;
  bool zEnd = false;
  bool zSawInput = false;
  z_stream zs{};
  Error zErr;

  Cancellation* cancel = nullptr;
  std::uint64_t cancelId = 0;

  void Close();
  // Closes the connection once the request has been written, unless the head came.
  void StartHeadTimer(std::chrono::milliseconds d);
  void Unsubscribe();
  // True when the connection may carry another exchange.
  bool Reusable() const;
  // Ends the exchange: back to the pool or closed.
  void Release();
};

// The Response for x's final head, taking its body from x's connection.
// addedGzip: the transport asked for gzip itself, so a gzip body is inflated.
Result<std::unique_ptr<Response>> NewResponse(std::shared_ptr<Exchange> x, bool addedGzip);

}  // namespace platform::http::detail
