#pragma once
// Private to the server: the request head parser. Fills a Request's line and
// header fields and refuses ambiguous framing and Host problems the generic
// parser lets through. It stops at the end of the head: the body is framed
// by a BodyDecoder, which holds chunk lines and trailers to tighter rules.
//
// One parser per request; not thread safe.

#include <cstddef>

#include <boost/beast/http/basic_parser.hpp>

#include "internal/platform/http/message.hpp"

namespace platform::http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  enum class Fault { kNone, kVersion, kMissingHost, kManyHosts, kBadHost, kFraming };

  explicit RequestParser(Request& req) : req_(req) { eager(false); }

  Fault Failure() const noexcept { return fault_; }

 private:
  using Text = boost::beast::string_view;
  using ErrorCode = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, Text method, Text target, int version,
                       ErrorCode& ec) override;
  void on_response_impl(int, Text, int, ErrorCode&) override {}
  void on_field_impl(boost::beast::http::field, Text name, Text value, ErrorCode& ec) override;
  void on_header_impl(ErrorCode& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  // Never reached: the parser is not fed past the head.
  std::size_t on_body_impl(Text, ErrorCode&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, Text, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, Text, ErrorCode&) override { return 0; }
  void on_finish_impl(ErrorCode&) override {}

  void refuse(Fault f, ErrorCode& ec);

  Request& req_;
  Fault fault_ = Fault::kNone;
  int hosts_ = 0;
  bool lengthSeen_ = false;
  bool codingSeen_ = false;
  bool otherCoding_ = false;  // a transfer coding besides "chunked"
};

}  // namespace platform::http::detail
