// Request-head parsing and response-head writing of the HTTP server, the
// fixed per-request work of every proxied request.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>

#include "internal/platform/http/server/server_parser.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace {

using platform::http::Header;
using platform::http::Request;

const std::string kHead =
    "GET /api/v1/items?page=2&sort=name HTTP/1.1\r\n"
    "Host: app.example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

void BM_ParseRequestHead(benchmark::State& state) {
  Request req;
  Header trailer;
  for (auto _ : state) {
    req.header.clear();
    platform::http::detail::RequestParser p(req, nullptr);
    p.eager(false);
    p.header_limit(1 << 20);
    p.Source(kHead, 0, true);
    boost::system::error_code ec;
    auto n = p.put(boost::asio::buffer(kHead), ec);
    benchmark::DoNotOptimize(n);
    if (ec || !p.is_header_done() || !req.header.Keep(std::string_view(kHead).substr(0, n))) {
      state.SkipWithError("parse failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseRequestHead);

void BM_AppendResponseHead(benchmark::State& state) {
  Header h;
  h.Add("Content-Type", "text/html; charset=utf-8");
  h.Add("Cache-Control", "no-cache");
  h.Add("Set-Cookie", "session=0123456789abcdef; Path=/; HttpOnly");
  h.Add("Vary", "Accept-Encoding");
  h.Add("X-Request-Id", "4f9c2d6e-8a1b-4c3d-9e7f-0a1b2c3d4e5f");
  platform::http::wire::HeadFraming f;
  f.contentLength = 5120;
  std::string out;
  for (auto _ : state) {
    out.clear();
    platform::http::wire::AppendResponseHead(out, 200, h, f);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendResponseHead);

}  // namespace
