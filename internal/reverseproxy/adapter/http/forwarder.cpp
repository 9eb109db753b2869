#include "internal/reverseproxy/adapter/http/forwarder.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/http/memory/scratch_buffer.hpp"
#include "internal/platform/http/wire/wire.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/unicode/text.hpp"
#include "internal/reverseproxy/adapter/http/forward_head.hpp"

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

// What a client's body framing broke, without the layers it was reported
// through.
std::string framingFault(const Error& err) {
  Error cause = err;
  while (auto inner = cause.Unwrap()) {
    cause = inner;
  }
  return cause.Message();
}

// The one line for a body copy that failed after the head went out. A fault
// of the client's request body ends the exchange under the copy: it is named
// as the client's; anything else is the upstream body's.
std::string bodyCopyError(const Error& err) {
  if (platform::http::IsMalformedBody(err)) {
    return "proxy: client sent a malformed request body: " + framingFault(err);
  }
  if (platform::Is(err, platform::http::ErrBodyTimeout)) {
    return "proxy: client's request body stalled: " + err.Message();
  }
  return "proxy: error reading upstream body: " + err.Message();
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

Task<void> Forwarder::errorHook(ResponseWriter& w, std::string_view host, const Error& err) const {
  std::string line = withQuotes("proxy error: host=", host, " target=", targetHost_);
  // A body the client framed wrongly is its own fault, not the upstream's.
  if (platform::http::IsMalformedBody(err)) {
    line.append(" error=client sent a malformed request body: ").append(framingFault(err));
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

  std::string_view requested = head::UpgradeType(r.header);
  if (!wire::IsPrintableASCII(requested)) {
    co_await errorHook(w, r.host, quotedError("client tried to switch to invalid protocol ", requested));
    co_return;
  }

  head::Outbound(r, requested, port_, out);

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

  const bool flushEach = head::IsEventStream(resp.header) || !resp.contentLength.has_value();
  head::Inbound(resp.header, resp.trailerNames, w.GetHeader());
  if (!w.SetStatus(resp.status)) {
    co_await w.WriteHeader(resp.status);
  }

  // The copy's buffer (recycled per thread; nothing reads it before a read
  // fills it) is held only while bytes move through it: while the upstream
  // has sent nothing more, the copy waits without one. So only the copies
  // that move bytes hold a buffer, not every response in flight, and the
  // one a copy takes is the one its thread gave back last, still in cache.
  Body& body = resp.GetBody();
  std::optional<platform::http::ScratchBuffer> buf;
  // A stream's head goes out at once; later, a read that did not fill the
  // buffer took all the upstream had sent: it is passed on now rather than
  // held until more arrives.
  bool flush = flushEach;
  while (true) {
    if (flush && co_await w.Flush()) {
      break;
    }
    if (body.WouldWait()) {
      buf.reset();
      co_await body.AwaitReadable();
    }
    // Bytes at hand (those that came with the head, say) are sent from
    // where they lie where the body lends them, else taken without a read
    // of their own.
    std::span<const char> piece = body.TakeBuffered(kCopyBufferSize);
    if (piece.empty()) {
      if (!buf) {
        buf.emplace();
      }
      std::size_t n = body.ReadBuffered({buf->Data(), kCopyBufferSize});
      if (n == 0) {
        auto got = co_await body.Read({buf->Data(), kCopyBufferSize});
        if (!got) {
          if (!r.cancel->Cancelled()) {
            platform::log::Print(bodyCopyError(got.error()));
          }
          break;
        }
        n = *got;
      }
      piece = {buf->Data(), n};
    }
    if (const std::size_t n = piece.size(); n > 0) {
      if (!w.WriteHeld(piece) && co_await w.Write(piece)) {
        break;
      }
      flush = flushEach || n < kCopyBufferSize;
      if (!body.Ended()) {
        continue;
      }
      // The body's last bytes: they go out with the end of the response,
      // flushed first only where each piece is (a stream's framing).
      if (flushEach && co_await w.Flush()) {
        break;
      }
    }
    // The body's end: the exchange is over, its request writer included.
    const Header& trailer = body.Trailer();
    if (resp.trailerNames.empty() && trailer.empty()) {
      co_return;
    }
    // Trailers need chunked framing; flushing now fixes it before the end.
    if (co_await w.Flush()) {
      w.Abort();
      co_return;
    }
    Header& t = w.Trailer();
    for (const auto& f : trailer) {
      t.Add(f.name, f.value);
    }
    co_return;
  }
  // The copy failed: the client's response is cut, and the exchange ends
  // before the request body it may still be sending goes back to the server.
  w.Abort();
  co_await resp.End();
}

Task<void> Forwarder::switchProtocol(ResponseWriter& w, Request& r, Response& res,
                                     std::string_view requested) const {
  std::string_view offered = head::UpgradeType(res.header);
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
