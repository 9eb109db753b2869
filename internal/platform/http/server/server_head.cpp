// The parse of a request head as it comes, and the request line's target.
#include "internal/platform/http/server/server_head.hpp"

#include <optional>
#include <span>

#include "internal/platform/authority/authority.hpp"
#include "internal/platform/http/server/server_parser.hpp"
#include "internal/platform/http/server/server_reader.hpp"
#include "internal/platform/log/log.hpp"

namespace platform::http::detail {

namespace {

// The thread's request-head parser: a head is read within one step, so one
// parser serves every connection of the thread. It keeps the room of an
// index up to this, and is made anew after a longer head.
constexpr std::size_t kKeepParserRoom = 16384;
thread_local std::optional<RequestHeadParser> threadParser;

RequestHeadParser& headParser(std::size_t limit) {
  if (!threadParser || threadParser->Limit() != limit) {
    threadParser.emplace(limit);
  }
  return *threadParser;
}

void shrinkHeadParser() {
  if (threadParser && threadParser->Room() > kKeepParserRoom) {
    threadParser.reset();
  }
}

// What the index of a head of that many lines counts against the head
// budget while it is made: nothing for one in the room the parser keeps.
std::size_t indexBytes(std::size_t lines) {
  const std::size_t bytes = lines * sizeof(FieldIndex);
  return bytes > kKeepParserRoom ? bytes : 0;
}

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
  emptyLines_ = kMaxEmptyLines;
  pass_ = Pass::kAsItCame;
  scan_ = wire::HeadScan{};
  chunked_ = false;
  contentLength_ = 0;
  refusal_ = 0;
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
  // the front of the buffer stays put until the head is taken.
  const bool lineStarts = pass_ == Pass::kWhole || skipEmptyLines(readbuf, emptyLines_);
  const std::span<char> in(static_cast<char*>(readbuf.data().data()), readbuf.size());
  const bool whole = lineStarts && pass_ == Pass::kWhole &&
                     wire::HeadEnd({in.data(), in.size()}, scan_) != std::string_view::npos;
  if (lineStarts && !in.empty() && (pass_ == Pass::kAsItCame || whole || in.size() >= limit_)) {
    // The index of a long head's fields counts against the head budget
    // while it is made: sized at once from the lines counted.
    HeadCharge index(&budget_);
    if (whole && !index.TryResize(indexBytes(scan_.lines))) {
      return overBudget();
    }
    RequestHeadParser& p = headParser(limit_);
    p.Reset();
    if (whole) {
      p.ReserveFields(scan_.lines);
    }
    const std::size_t used = p.ReadInPlace(in);
    Step step = Step::kMore;
    if (p.State() == HeadParser::Phase::kFailed) {
      step = refuse(p.Failure() == HeadParser::Fault::kTooLarge ? 431 : 400);
    } else if (p.Done()) {
      step = keep(p.Head(), used, reader);
    } else {
      pass_ = Pass::kWhole;
    }
    shrinkHeadParser();
    if (step != Step::kMore) {
      return step;
    }
  }
  if (!reader.HeadRoom(limit_)) {
    return overBudget();
  }
  return Step::kMore;
}

HeadParse::Step HeadParse::keep(const ParsedRequestHead& head, std::size_t used, ClientReader& reader) {
  HostCheck hosts;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto f = head[i];
    hosts.Field(f.name, f.value);
  }
  if (hosts.End(head.Method(), head.version) != HostCheck::Fault::kNone) {
    return refuse(400);
  }
  // A head that took more reads may be a long one: its fields get their
  // room at once.
  Request& req = *req_;
  if (!req.header.Receive(head.Bytes(), head.Index(), pass_ == Pass::kWhole ? head.size() : 0, &budget_)) {
    return overBudget();
  }
  req.method.assign(head.Method());
  req.target.assign(head.Target());
  req.version = static_cast<unsigned>(head.version);
  chunked_ = head.framing.kind == BodyFraming::Kind::kChunked;
  contentLength_ = head.hasContentLength ? head.contentLength : 0;
  reader.Buffer().consume(used);
  return Step::kTaken;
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
