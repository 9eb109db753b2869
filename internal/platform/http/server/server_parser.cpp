#include "internal/platform/http/server/server_parser.hpp"

#include <algorithm>

#include <boost/beast/http/error.hpp>

#include "internal/platform/authority/authority.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace platform::http::detail {

namespace http = boost::beast::http;

void RequestParser::refuse(Fault f, ErrorCode& ec) {
  fault_ = f;
  ec = http::error::bad_value;
}

void RequestParser::on_request_impl(http::verb, Text method, Text target, int version, ErrorCode& ec) {
  if (keep_ && !req_.header.Receive(fields_, budget_)) {
    return refuse(Fault::kOverBudget, ec);
  }
  req_.method.assign(method);
  req_.target.assign(target);
  if (version != 10 && version != 11) {
    return refuse(Fault::kVersion, ec);
  }
  req_.version = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(http::field, Text name, Text value, ErrorCode& ec) {
  if (EqualFold(name, "Host")) {
    ++hosts_;
    if (!authority::HostBytes(value)) {
      return refuse(Fault::kBadHost, ec);
    }
  } else if (EqualFold(name, "Content-Length")) {
    lengthSeen_ = true;
  } else if (EqualFold(name, "Transfer-Encoding")) {
    codings_.Add(value);
  }
  if (keep_) {
    req_.header.AddReceived(source_, name, value);
  }
}

void RequestParser::on_header_impl(ErrorCode& ec) {
  // The generic parser accepts a length next to a coding that is not
  // chunked, and a coding list that does not end in chunked (it then reads
  // no body): both leave the end of the message open to interpretation.
  // Only "chunked" alone can be passed on (see wire::Coding).
  const wire::Coding coding = codings_.Result();
  if (coding != wire::Coding::kNone && (lengthSeen_ || coding != wire::Coding::kChunked)) {
    return refuse(Fault::kFraming, ec);
  }
  if (hosts_ > 1) {
    return refuse(Fault::kManyHosts, ec);
  }
  if (hosts_ == 0 && req_.version >= 11 && req_.method != "CONNECT") {
    return refuse(Fault::kMissingHost, ec);
  }
}

}  // namespace platform::http::detail
