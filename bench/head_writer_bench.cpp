// The client's response head written from the upstream's, as the server
// writes it (its framing fields replaced, Date kept): side by side, the
// head as it came (its lines passed on in runs) and the same fields in a
// header built field by field (each line written anew, as every head was
// written before lines were passed on).
#include <string>

#include <benchmark/benchmark.h>

#include "internal/platform/http/wire/header.hpp"
#include "internal/platform/http/wire/response_head.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace {

using platform::http::Header;
using platform::http::ResponseHeadParser;
namespace wire = platform::http::wire;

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

// The upstream's head as the transport keeps it, less its hop-by-hop field.
Header received() {
  std::string buf = kHead;
  ResponseHeadParser p(1 << 16);
  p.Reset(false);
  p.ReadInPlace(buf);
  Header h;
  h.Receive(p.Head().Bytes(), p.Head().Index(), 0, nullptr);
  h.Del("Connection");
  return h;
}

void writeHead(benchmark::State& state, const Header& h) {
  std::string out;
  out.reserve(512);
  const wire::HeadFraming f{.contentLength = 100};
  for (auto _ : state) {
    out.clear();
    wire::AppendResponseHead(out, 200, h, f);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_WriteResponseHeadLines(benchmark::State& state) {
  const Header h = received();
  if (h.Received().empty()) {
    state.SkipWithError("no head");
  }
  writeHead(state, h);
}
BENCHMARK(BM_WriteResponseHeadLines);

void BM_WriteResponseHeadFields(benchmark::State& state) {
  const Header src = received();
  const Header h(src);  // a copy keeps the fields, not the bytes that came
  if (!h.Received().empty() || h.size() != src.size()) {
    state.SkipWithError("not a copy");
  }
  writeHead(state, h);
}
BENCHMARK(BM_WriteResponseHeadFields);

}  // namespace
