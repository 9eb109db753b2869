#include "internal/reverseproxy/adapter/http/forwarder.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "internal/platform/http/scratch_buffer.hpp"
#include "internal/platform/http/wire.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/unicode/text.hpp"
#include "internal/reverseproxy/adapter/http/query.hpp"

namespace reverseproxy::adapter::http {

using platform::Error;
using platform::http::Body;
using platform::http::Conn;
using platform::http::EqualFold;
using platform::http::Header;
using platform::http::OutboundRequest;
using platform::http::Request;
using platform::http::Response;
using platform::http::ResponseWriter;
using platform::http::Task;
namespace wire = platform::http::wire;

namespace {

constexpr std::size_t kCopyBufferSize = platform::http::ScratchBuffer::kSize;

// Each body copy has a buffer of its own, recycled per thread; nothing reads
// it before a read fills it.
platform::http::ScratchBuffer newCopyBuffer() { return {}; }

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade",
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return out;
}

bool isHopByHop(std::string_view name) noexcept {
  for (auto h : kHopByHop) {
    if (EqualFold(name, h)) {
      return true;
    }
  }
  return false;
}

// The fields that stop at this hop: the fixed list and the names a
// message's Connection fields list. The names are views into the message's
// header, whose bytes stay put while its fields move or are removed.
class HopByHop {
 public:
  explicit HopByHop(const Header& h) {
    h.ForEachValue("Connection", [&](std::string_view v) {
      wire::ForEachListItem(v, [&](std::string_view n) { named_.push_back(n); });
    });
    // A head of up to 1 MiB can list many thousands of names next to many
    // thousands of fields; past a handful, look names up in a sorted copy so
    // the work stays near-linear instead of names times fields.
    if (named_.size() > kLinear) {
      sorted_.reserve(named_.size());
      for (auto n : named_) {
        sorted_.push_back(lowerASCII(n));
      }
      std::sort(sorted_.begin(), sorted_.end());
      sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    }
  }

  bool Drops(std::string_view name) const {
    if (isHopByHop(name)) {
      return true;
    }
    if (named_.size() > kLinear) {
      return std::binary_search(sorted_.begin(), sorted_.end(), lowerASCII(name));
    }
    return std::any_of(named_.begin(), named_.end(), [&](std::string_view n) { return EqualFold(name, n); });
  }

 private:
  static constexpr std::size_t kLinear = 16;
  // A usual message lists one or two ("keep-alive", "upgrade"): kept in place.
  boost::container::small_vector<std::string_view, 4> named_;
  std::vector<std::string> sorted_;
};

// Copies src into dst less the hop-by-hop fields.
void copyEndToEnd(const Header& src, Header& dst) {
  const HopByHop hop(src);
  for (const auto& f : src) {
    if (!hop.Drops(f.name)) {
      dst.Add(f.name, f.value);
    }
  }
}

// Gives dst src's end-to-end fields. When dst has none yet, src's fields
// and their bytes move over whole and src is left empty; views into src stay
// valid either way.
void moveEndToEnd(Header& src, Header& dst) {
  if (!dst.empty()) {
    copyEndToEnd(src, dst);
    return;
  }
  const HopByHop hop(src);
  dst = std::move(src);
  dst.DelIf([&](const Header::Field& f) { return hop.Drops(f.name); });
}

// The protocol a message asks to switch to: its Upgrade value when a
// Connection field lists "upgrade"; empty for none.
std::string_view upgradeType(const Header& h) {
  if (!h.HasToken("Connection", "Upgrade")) {
    return {};
  }
  const std::string_view* v = h.Get("Upgrade");
  return v ? *v : std::string_view{};
}

bool isEventStream(const Header& h) {
  const std::string_view* ct = h.Get("Content-Type");
  if (!ct) {
    return false;
  }
  std::string_view media = *ct;
  media = wire::TrimOWS(media.substr(0, media.find(';')));
  return EqualFold(media, "text/event-stream");
}

// The host part of "ip:port" or "[ip6]:port"; empty when it cannot be split.
std::string_view peerIP(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return {};
  }
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return {};
  }
  return host;
}

std::string withQuotes(std::string_view fmt1, std::string_view a, std::string_view fmt2 = {},
                       std::string_view b = {}) {
  std::string s(fmt1);
  s += platform::unicode::Quote(a);
  if (!fmt2.empty()) {
    s += fmt2;
    s += platform::unicode::Quote(b);
  }
  return s;
}

// The helpers below that build strings are plain functions, not part of the
// coroutines that use them: a temporary of a coroutine stays in its frame
// for the whole call, and the forwarder's frame is allocated per request
// (Asio recycles frames only up to about 1 KiB).
Error quotedError(std::string_view text, std::string_view value) {
  return Error::New(withQuotes(text, value));
}

// "a, b, c"
std::string joinNames(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) {
    if (!s.empty()) {
      s.append(", ");
    }
    s.append(n);
  }
  return s;
}

// A coroutine of its own rather than a capturing lambda: a lambda's
// captures live in the lambda object, not in the coroutine frame.
Task<void> relayInformational(ResponseWriter& w, int status, Header h) {
  Header& dst = w.GetHeader();
  for (const auto& f : h) {
    dst.Add(f.name, f.value);
  }
  co_await w.WriteHeader(status);
}

}  // namespace

Forwarder::Forwarder(platform::http::Transport& transport, std::uint16_t port)
    : transport_(transport), port_(port), targetHost_("127.0.0.1:" + std::to_string(port)) {}

void Forwarder::rewrite(const Request& in, OutboundRequest& out) const {
  // What the client says of earlier proxies is not passed on: the fields
  // below are this hop's own.
  for (auto name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    out.header.Del(name);
  }
  out.port = port_;
  std::string_view path = in.path;
  out.target.clear();
  if (path.empty() || path.front() != '/') {
    out.target.push_back('/');
  }
  out.target.append(path);
  if (in.hasQuery) {
    std::string q = cleanQuery(in.rawQuery);
    if (!q.empty()) {
      out.target.append("?").append(q);
    }
  }
  out.host = in.host;
  if (auto ip = peerIP(in.remoteAddr); !ip.empty()) {
    out.header.Set("X-Forwarded-For", ip);
  } else {
    out.header.Del("X-Forwarded-For");
  }
  out.header.Set("X-Forwarded-Host", in.host);
  out.header.Set("X-Forwarded-Proto", "http");
}

Task<void> Forwarder::errorHook(ResponseWriter& w, std::string_view host, const Error& err) const {
  std::string line = withQuotes("proxy error: host=", host, " target=", targetHost_);
  // A body the client framed wrongly is its own fault, not the upstream's.
  if (platform::http::IsMalformedBody(err)) {
    // What the framing broke, without the layers it was reported through.
    Error cause = err;
    while (auto inner = cause.Unwrap()) {
      cause = inner;
    }
    line.append(" error=client sent a malformed request body: ").append(cause.Message());
    platform::log::Print(line);
    // A trailer section past the limit is refused like a head past it.
    const bool tooLarge = platform::Is(err, platform::http::ErrBodyTrailer);
    co_await platform::http::ReplyError(w, tooLarge ? "request trailer too large" : "malformed request body",
                                        tooLarge ? 431 : 400);
    co_return;
  }
  // So is a body that stopped coming.
  if (platform::Is(err, platform::http::ErrBodyTimeout)) {
    line.append(" error=client's request body stalled: ").append(err.Message());
    platform::log::Print(line);
    co_await platform::http::ReplyError(w, "request body timed out", 408);
    co_return;
  }
  line.append(" error=").append(err.Message());
  platform::log::Print(line);
  // The rest of a body the upstream stopped taking is for nobody.
  if (platform::Is(err, platform::http::ErrWriteTimeout)) {
    w.GetHeader().Set("Connection", "close");
  }
  co_await platform::http::ReplyError(w, "upstream unavailable", 502);
}

Task<void> Forwarder::Serve(ResponseWriter& w, Request& r) const {
  OutboundRequest out;
  out.method = r.method;
  out.cancel = r.cancel;
  out.inboundVersion = r.version;
  if (r.contentLength != std::optional<std::uint64_t>(0)) {
    out.body = r.body;
    out.contentLength = r.contentLength;
  }

  std::string_view requested = upgradeType(r.header);
  if (!wire::IsPrintableASCII(requested)) {
    co_await errorHook(w, r.host, quotedError("client tried to switch to invalid protocol ", requested));
    co_return;
  }

  const bool teTrailers = r.header.HasToken("Te", "trailers");
  // Nothing reads the inbound fields after this: they move over, arena and
  // all, so requested still points at valid bytes.
  moveEndToEnd(r.header, out.header);
  if (teTrailers) {
    out.header.Set("Te", "trailers");
  }
  if (!requested.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", requested);
  }
  rewrite(r, out);

  // Informational responses go to the client as they arrive; the transport
  // calls this only before it returns the final response.
  out.onInformational = [&w](int status, const Header& h) { return relayInformational(w, status, h); };

  auto res = co_await transport_.RoundTrip(out);
  if (!res) {
    co_await errorHook(w, r.host, res.error());
    co_return;
  }
  Response& resp = **res;
  if (resp.status == 101) {
    co_await switchProtocol(w, r, resp, requested);
    co_return;
  }

  const bool flushEach = isEventStream(resp.header) || !resp.contentLength.has_value();
  Header& dst = w.GetHeader();
  moveEndToEnd(resp.header, dst);
  if (!resp.trailerNames.empty()) {
    dst.Add("Trailer", joinNames(resp.trailerNames));
  }
  co_await w.WriteHeader(resp.status);
  if (flushEach && co_await w.Flush()) {
    w.Abort();
    co_return;
  }

  Body& body = resp.GetBody();
  auto buf = newCopyBuffer();
  while (true) {
    auto n = co_await body.Read({buf.Data(), kCopyBufferSize});
    if (!n) {
      if (!r.cancel->Cancelled()) {
        platform::log::Print("proxy: error reading upstream body: " + n.error().Message());
      }
      w.Abort();
      co_return;
    }
    if (*n == 0) {
      break;
    }
    if (co_await w.Write({buf.Data(), *n})) {
      w.Abort();
      co_return;
    }
    // A read that did not fill the buffer took all the upstream had sent:
    // pass it on now rather than hold it until more arrives.
    if ((flushEach || *n < kCopyBufferSize) && co_await w.Flush()) {
      w.Abort();
      co_return;
    }
  }

  const Header& trailer = body.Trailer();
  if (!resp.trailerNames.empty() || !trailer.empty()) {
    // Trailers need chunked framing; flushing now fixes it before the end.
    if (co_await w.Flush()) {
      w.Abort();
      co_return;
    }
    Header& t = w.Trailer();
    for (const auto& f : trailer) {
      t.Add(f.name, f.value);
    }
  }
}

Task<void> Forwarder::switchProtocol(ResponseWriter& w, Request& r, Response& res,
                                     std::string_view requested) const {
  std::string_view offered = upgradeType(res.header);
  if (!wire::IsPrintableASCII(offered)) {
    co_await errorHook(w, r.host, quotedError("backend tried to switch to invalid protocol ", offered));
    co_return;
  }
  if (!EqualFold(offered, requested)) {
    co_await errorHook(
        w, r.host,
        Error::New(withQuotes("backend tried to switch protocol ", offered, " when ", requested) +
                   " was requested"));
    co_return;
  }
  std::unique_ptr<Conn> upstream = res.TakeConn();
  if (!upstream) {
    co_await errorHook(w, r.host,
                       Error::New("internal error: 101 switching protocols response with non-writable body"));
    co_return;
  }
  // The 101 head carries what the handler set and the upstream's fields.
  auto client = co_await w.SwitchProtocols(res.header);
  if (!client) {
    co_await errorHook(w, r.host, Error::Wrap("protocol switch failed", client.error()));
    upstream->Close();
    co_return;
  }
  // The server copies both ways, closes the upstream connection when the
  // request is cancelled, and may hand the pair on at a restart.
  co_await w.Tunnel(std::move(*client), std::move(upstream));
}

}  // namespace reverseproxy::adapter::http
