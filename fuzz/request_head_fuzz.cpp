// Raw client bytes through the server's request-head parser and its host
// rules, set up and fed the way a connection does it (the server's header
// limit, a head read in place, again once it has come whole), then
// the first dispatch step: the request's host normalised, its query cleaned.
// The request body, if any, is read through the body decoder the server
// frames it with, until the input runs out.
//
// Input: the first byte picks the size of the reads the bytes arrive in (as
// a slow or fast client would send them); the rest is the byte stream.
//
// Besides "no crash, no hang, no leak" (the sanitizers and afl-fuzz judge
// those), a head the parser lets through must be one the server can serve:
// HTTP/1.0 or 1.1, one Host field at most and one of the allowed bytes
// only, a Host for HTTP/1.1 (but CONNECT), never a length next to a
// transfer coding, never more head bytes than the limit. An accepted host
// must be a canonical DNS name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/dns_reference.hpp"
#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/server/server_parser.hpp"
#include "internal/platform/http/wire/body_decoder.hpp"
#include "internal/platform/http/wire/header.hpp"
#include "internal/platform/http/wire/request_head.hpp"
#include "internal/platform/http/wire/wire.hpp"
#include "internal/reverseproxy/adapter/http/query.hpp"
#include "internal/reverseproxy/domain/route.hpp"

namespace {

using platform::http::EqualFold;
using platform::http::Header;
using platform::http::Request;
using platform::http::RequestHeadParser;
using platform::http::detail::HostCheck;

// The server's default (Server settings) and the slack it allows past it.
constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
constexpr std::size_t kHeaderLimit = kMaxHeaderBytes + 4096;

// The bytes a client sends, handed out in reads of a fixed size.
class Wire {
 public:
  Wire(std::string_view bytes, std::size_t step) : rest_(bytes), step_(step) {}
  bool Read(std::string& into) {
    if (rest_.empty()) return false;
    const std::size_t n = std::min(step_, rest_.size());
    into.append(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
  std::size_t step_;
};

bool AllowedHostByte(unsigned char c) {
  static constexpr std::string_view kExtra = "!$%&'()*+,-.:;=@[]_~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

void CheckHead(std::string_view input, const Request& req) {
  if (req.version != 10 && req.version != 11) fuzzref::Fail("accepted a version", input);
  std::vector<std::string_view> hosts;
  req.header.ForEachValue("Host", [&](std::string_view v) { hosts.push_back(v); });
  if (hosts.size() > 1) fuzzref::Fail("accepted two Host fields", input);
  for (std::string_view h : hosts) {
    for (unsigned char c : h) {
      if (!AllowedHostByte(c)) fuzzref::Fail("accepted a Host byte", input);
    }
  }
  if (hosts.empty() && req.version == 11 && req.method != "CONNECT") {
    fuzzref::Fail("accepted HTTP/1.1 without Host", input);
  }
  if (req.header.Has("Transfer-Encoding") && req.header.Has("Content-Length")) {
    fuzzref::Fail("accepted a length next to a transfer coding", input);
  }
}

// The host the request is routed by: that of an absolute target, else the
// Host field.
std::string RequestHost(const Request& req) {
  std::string_view t = req.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && EqualFold(t.substr(0, scheme.size()), scheme)) {
      std::string_view rest = t.substr(scheme.size());
      return std::string(rest.substr(0, rest.find_first_of("/?#")));
    }
  }
  if (req.method == "CONNECT" && !t.empty() && t[0] != '/') return std::string(t);
  const std::string_view* h = req.header.Get("Host");
  return h ? std::string(*h) : std::string();
}

void Dispatch(std::string_view input, const Request& req) {
  const std::string host = RequestHost(req);
  if (auto name = reverseproxy::domain::NormalizeRequestHost(host)) {
    if (!fuzzref::IsCanonicalHostname(*name)) fuzzref::Fail("routed by a non-DNS host", input);
  }
  std::string_view target = req.target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
    (void)reverseproxy::adapter::http::cleanQuery(query);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned char pick = data[0];
  const std::size_t step = (pick & 0x80) ? 4096 : (pick & 0x7F) + 1;
  Wire wire(input.substr(1), step);

  Request req;
  RequestHeadParser parser(kHeaderLimit);

  // As the server reads a head: one that came whole is read where it is;
  // one that did not is read again once it has come whole (the first try
  // stops at its end, past what is wrong in its first part).
  std::string buf;  // bytes read but not yet taken by the parser
  std::size_t headBytes = 0;
  bool awaitWhole = false;
  platform::http::wire::HeadScan scan;
  for (;;) {
    const bool whole = awaitWhole && platform::http::wire::HeadEnd(buf, scan) != std::string_view::npos;
    if (!buf.empty() && (!awaitWhole || whole || buf.size() >= kHeaderLimit)) {
      parser.Reset();
      const std::size_t used = parser.ReadInPlace(std::span<char>(buf.data(), buf.size()));
      if (parser.State() == RequestHeadParser::Phase::kFailed) {
        return 0;  // refused: the server answers 431 or 400 and closes
      }
      if (parser.Done()) {
        const auto& h = parser.Head();
        HostCheck hosts;
        for (std::size_t i = 0; i < h.size(); ++i) {
          hosts.Field(h[i].name, h[i].value);
        }
        if (hosts.End(h.Method(), h.version) != HostCheck::Fault::kNone) {
          return 0;  // refused with 400
        }
        if (!req.header.Receive(h.Bytes(), h.Index(), 0, nullptr)) return 0;
        req.method.assign(h.Method());
        req.target.assign(h.Target());
        req.version = static_cast<unsigned>(h.version);
        buf.erase(0, used);
        headBytes = used;
        break;
      }
      awaitWhole = true;
    }
    if (!wire.Read(buf)) return 0;  // the client stopped mid-head
  }
  if (headBytes > kHeaderLimit) fuzzref::Fail("head longer than the limit", input.substr(0, 256));
  CheckHead(input, req);
  Dispatch(input, req);

  // The body, framed as the server frames it and read through a small
  // buffer like a handler would.
  using platform::http::BodyDecoder;
  const auto& framing = parser.Head().framing;
  BodyDecoder body = framing.kind == platform::http::BodyFraming::Kind::kChunked
                         ? BodyDecoder::Chunked(kMaxHeaderBytes)
                         : BodyDecoder::Length(framing.length);
  char sink[1024];
  while (!body.Done()) {
    bool progress = false;
    if (!buf.empty()) {
      // The same bytes taken in place, a run at a time, give the same body
      // bytes, stop at the same byte and leave the same state.
      BodyDecoder lent = body;
      const auto step = body.Decode(buf, sink);
      if (step.produced > sizeof sink) fuzzref::Fail("body overran the sink", input);
      const std::string_view taken(buf.data(), step.used);
      std::string lentBytes;
      std::size_t at = 0;
      while (at < taken.size()) {
        const auto run = lent.DecodeInPlace(taken.substr(at), sizeof sink);
        if (run.data.size() > sizeof sink ||
            (!run.data.empty() && run.data.data() + run.data.size() != taken.data() + at + run.used)) {
          fuzzref::Fail("a run taken in place lies outside what it consumed", input);
        }
        if (run.used == 0) break;
        lentBytes.append(run.data.data(), run.data.size());
        at += run.used;
      }
      if (at != step.used || lentBytes != std::string_view(sink, step.produced) ||
          lent.Done() != body.Done() || lent.Failure() != body.Failure()) {
        fuzzref::Fail("the body taken in place differs from its copy", input);
      }
      buf.erase(0, step.used);
      if (body.Failure() != BodyDecoder::Fault::kNone) return 0;  // an invalid body
      progress = step.used > 0 || step.produced > 0;
    }
    if (!progress && !wire.Read(buf)) return 0;  // the client stopped mid-body
  }
  return 0;
}
