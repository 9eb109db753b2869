// The parse of a request head as it comes, and the request line's target.
#include "internal/platform/http/server/server_head.hpp"

#include <algorithm>
#include <limits>

#include <boost/beast/http/error.hpp>

#include "internal/platform/authority/authority.hpp"
#include "internal/platform/http/server/server_reader.hpp"
#include "internal/platform/log/log.hpp"

namespace platform::http::detail {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Drops the empty lines (CRLF) at the front of buf while budget lasts.
// False when what is left is a lone CR that may begin one more: the next
// bytes decide.
bool skipEmptyLines(boost::beast::flat_buffer& buf, int& budget) {
  for (;;) {
    const auto* p = static_cast<const char*>(buf.data().data());
    const std::size_t n = buf.size();
    if (budget == 0 || n == 0 || p[0] != '\r') {
      return true;
    }
    if (n == 1) {
      return false;
    }
    if (p[1] != '\n') {
      return true;
    }
    buf.consume(2);
    --budget;
  }
}

// At most once a second: later refusals within the second go unlogged.
void logRefusal(const std::string& remote, std::size_t limit) {
  std::string line = "http: request head from " + remote + " refused: heads held reach the limit of ";
  wire::AppendDecimal(line, limit);
  log::Print(line + " bytes");
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

void HeadParse::Begin(Request& req) {
  req_ = &req;
  newParser();
  emptyLines_ = kMaxEmptyLines;
  pass_ = Pass::kAsItCame;
  scan_ = wire::HeadScan{};
  refusal_ = 0;
}

void HeadParse::newParser() {
  parser_.emplace(*req_, &budget_);
  parser_->body_limit(boost::none);
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit_, UINT32_MAX)));
}

HeadParse::Step HeadParse::refuse(int status) {
  refusal_ = status;
  return Step::kRefused;
}

HeadParse::Step HeadParse::overBudget() {
  if (budget_.ShouldLogRefusal()) {
    logRefusal(remote_, budget_.Limit());
  }
  return refuse(503);
}

HeadParse::Step HeadParse::Take(ClientReader& reader) {
  auto& readbuf = reader.Buffer();
  // Empty lines before the request line go first; once the line starts,
  // the front of the buffer stays put until the parser takes the head.
  const bool lineStarts = parser_->got_some() || skipEmptyLines(readbuf, emptyLines_);
  const std::string_view in = reader.Held();
  const bool whole =
      lineStarts && pass_ == Pass::kWhole && wire::HeadEnd(in, scan_) != std::string_view::npos;
  if (lineStarts && !in.empty() && (pass_ == Pass::kAsItCame || whole || in.size() >= limit_)) {
    error_code ec;
    // Every line but the request line and the empty one may be a field.
    parser_->Source(in, whole ? scan_.lines - 2 : 0, pass_ == Pass::kAsItCame || whole);
    const std::size_t used = parser_->put(readbuf.data(), ec);
    if (ec == http::error::need_more && pass_ == Pass::kAsItCame) {
      pass_ = Pass::kWhole;
      req_->header.clear();
      newParser();
    } else if (ec && ec != http::error::need_more) {
      req_->header.clear();
      if (parser_->Failure() == RequestParser::Fault::kOverBudget) {
        return overBudget();
      }
      return refuse(ec == http::error::header_limit ? 431 : 400);
    } else if (parser_->is_header_done()) {
      if (!req_->header.Keep(in.substr(0, used))) {
        return overBudget();
      }
      readbuf.consume(used);
      return Step::kTaken;
    }
  }
  if (!reader.HeadRoom(limit_)) {
    return overBudget();
  }
  return Step::kMore;
}

int HeadParse::ReadTarget(Request& req) {
  std::string_view t = req.target;
  std::string_view rest;
  if (req.method == "CONNECT") {
    // A tunnel to a host of the client's choosing is not a reverse proxy's
    // to open.
    return 405;
  }
  if (startsWithFold(t, "http://") || startsWithFold(t, "https://")) {
    auto afterScheme = t.substr(t.find("://") + 3);
    auto end = afterScheme.find_first_of("/?#");
    req.host.assign(afterScheme.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : afterScheme.substr(end);
    // The host the request names is held to the Host field's bytes.
    if (req.host.empty() || !authority::HostBytes(req.host)) {
      return 400;
    }
  } else if (!t.empty() && t[0] == '/') {
    rest = t;
  } else if (t == "*" && req.method == "OPTIONS") {
    rest = {};
  } else {
    return 400;
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  req.path.assign(rest.substr(0, q));
  if (q != std::string_view::npos) {
    req.hasQuery = true;
    req.rawQuery.assign(rest.substr(q + 1));
  }
  if (req.host.empty()) {
    if (const auto* h = req.header.Get("Host")) {
      req.host = *h;
    }
  }
  return 0;
}

}  // namespace platform::http::detail
