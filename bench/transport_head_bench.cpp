// Response-head parsing of the upstream transport: the largest single piece
// of a proxied request's user-space work (see docs/performance.md, "Where it
// stands"), measured here for whoever replaces or tunes it.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>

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
    platform::http::detail::ResponseParser p;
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

}  // namespace
