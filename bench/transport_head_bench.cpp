// Response-head parsing of the upstream transport: the largest single piece
// of a proxied request's user-space work (see docs/performance.md, "Where it
// stands"), measured here for whoever replaces or tunes it: Beast's parser
// as the transport runs it, and the parser of our own (response_head.hpp)
// on the same head, kept per connection as it is meant to be, and made anew.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>

#include "internal/platform/http/response_head.hpp"
#include "internal/platform/http/transport_exchange.hpp"

namespace {

// What the benchmarks' nginx upstream sends for a static file.
const std::string kHead =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx/1.22.1\r\n"
    "Date: Sat, 02 Jan 2027 12:00:00 GMT\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: 100\r\n"
    "Last-Modified: Sat, 02 Jan 2027 11:59:00 GMT\r\n"
    "Connection: keep-alive\r\n"
    "ETag: \"6771a0f4-64\"\r\n"
    "Accept-Ranges: bytes\r\n"
    "\r\n";

void BM_ParseResponseHead(benchmark::State& state) {
  for (auto _ : state) {
    // As the transport reads a head: a parser per response, no body parsed.
    platform::http::detail::ResponseParser p(nullptr);
    p.Source(kHead, 0, true);
    p.header_limit(10 << 20);
    p.body_limit(boost::none);
    boost::system::error_code ec;
    auto n = p.put(boost::asio::buffer(kHead), ec);
    benchmark::DoNotOptimize(n);
    if (ec || !p.is_header_done() || p.header.size() != 8) {
      state.SkipWithError("parse failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseResponseHead);

// The parser kept per upstream connection, reset for each head: its room
// for the bytes and the index stays.
void BM_ParseResponseHeadOwn(benchmark::State& state) {
  platform::http::ResponseHeadParser p(10 << 20);
  for (auto _ : state) {
    p.Reset(false);
    auto n = p.Feed(kHead);
    benchmark::DoNotOptimize(n);
    if (!p.Done() || p.Head().size() != 8) {
      state.SkipWithError("parse failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseResponseHeadOwn);

// A parser per response, as Beast's is: the bytes and the index are
// allocated again each time.
void BM_ParseResponseHeadOwnFresh(benchmark::State& state) {
  for (auto _ : state) {
    platform::http::ResponseHeadParser p(10 << 20);
    p.Reset(false);
    auto n = p.Feed(kHead);
    benchmark::DoNotOptimize(n);
    if (!p.Done() || p.Head().size() != 8) {
      state.SkipWithError("parse failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseResponseHeadOwnFresh);

}  // namespace
