#pragma once
// Private to the server: the request head parser. Fills a Request's line and
// header fields and refuses ambiguous framing and Host problems the generic
// parser lets through. It stops at the end of the head: the body is framed
// by a BodyDecoder, which holds chunk lines and trailers to tighter rules.
//
// One parser per request; not thread safe.

#include <cstddef>

#include <boost/beast/http/basic_parser.hpp>

#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace platform::http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // kOverBudget: the head could not be held within the head budget.
  enum class Fault { kNone, kVersion, kMissingHost, kManyHosts, kBadHost, kFraming, kOverBudget };

  // The request's header is kept as its head's bytes came, counted against
  // budget (nullptr: none).
  RequestParser(Request& req, HeadBudget* budget) : req_(req), budget_(budget) { eager(false); }

  Fault Failure() const noexcept { return fault_; }
  // Once the head is done without a fault: whether the body is chunked.
  bool Chunked() const noexcept { return codings_.Result() == wire::Coding::kChunked; }
  // The bytes the next put is given, and the room for fields the request
  // header gets (0 when not known). Without keep, the put only looks for
  // faults (a head past its limit) and adds no field to the request.
  void Source(std::string_view input, std::size_t fields, bool keep) noexcept {
    source_ = input;
    fields_ = fields;
    keep_ = keep;
  }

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
  HeadBudget* budget_;
  std::string_view source_;
  std::size_t fields_ = 0;
  bool keep_ = true;
  Fault fault_ = Fault::kNone;
  int hosts_ = 0;
  bool lengthSeen_ = false;
  wire::TransferCodings codings_;
};

}  // namespace platform::http::detail
