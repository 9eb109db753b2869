// Request-head parsing and response-head writing of the HTTP server, the
// fixed per-request work of every proxied request.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>

#include <boost/beast/http/basic_parser.hpp>

#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/server/server_parser.hpp"
#include "internal/platform/http/wire/request_head.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace {

using platform::http::Header;
using platform::http::Request;

// Times three loops over fixed input: a request head read by RequestHeadParser, the same bytes
// read by Beast's parser, and a response head written to a string. Both parse loops work on kHead
// and report throughput from its size, so their rates compare directly, and both flag an error
// when a head does not come through. Setup shared by the iterations stays outside the timed loops.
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

// The server's read of a head: the request parser in place, the host
// rules, the head kept in the request's header.
void BM_ParseRequestHead(benchmark::State& state) {
  Request req;
  // Copied once, outside the loop: ReadInPlace works in the caller's buffer, while kHead is const
  // and also feeds the Beast run.
  std::string buf = kHead;
  platform::http::RequestHeadParser p(1 << 20);
  for (auto _ : state) {
    // The parser outlives the iteration, so without this it would still hold the finished head.
    p.Reset();
    const std::size_t n = p.ReadInPlace(buf);
    benchmark::DoNotOptimize(n);
    const auto& h = p.Head();
    platform::http::detail::HostCheck hosts;
    for (std::size_t i = 0; i < h.size(); ++i) {
      hosts.Field(h[i].name, h[i].value);
    }
    // Evaluated left to right: the header receives the head only once it is complete and the host
    // rules have passed.
    if (!p.Done() || hosts.End(h.Method(), h.version) != platform::http::detail::HostCheck::Fault::kNone ||
        !req.header.Receive(h.Bytes(), h.Index(), 0, nullptr)) {
      state.SkipWithError("parse failed");
    }
    req.method.assign(h.Method());
    req.target.assign(h.Target());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseRequestHead);

// The same head through Beast's parser, its fields kept as the server kept
// them before it read heads with its own parser, for the ratio beside the
// one above.
class BeastHead final : public boost::beast::http::basic_parser<true> {
 public:
  // Non-eager, so put returns after the header instead of going on into a body.
  BeastHead(Request& req, std::string_view in) : req_(req), in_(in) { eager(false); }

 private:
  using Text = boost::beast::string_view;
  using Code = boost::system::error_code;
  void on_request_impl(boost::beast::http::verb, Text m, Text t, int, Code&) override {
    // Beast reports the request line before any field, so the reused header starts over here,
    // ahead of the AddReceived calls.
    req_.header.Receive(0, nullptr);
    req_.method.assign(m);
    req_.target.assign(t);
  }
  // Pure virtual in the base, so it must exist, though a request parser never calls it.
  void on_response_impl(int, Text, int, Code&) override {}
  void on_field_impl(boost::beast::http::field, Text name, Text value, Code&) override {
    req_.header.AddReceived(in_, name, value);
  }
  void on_header_impl(Code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, Code&) override {}
  std::size_t on_body_impl(Text, Code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, Text, Code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, Text, Code&) override { return 0; }
  void on_finish_impl(Code&) override {}

  Request& req_;
  // Borrowed, like req_: the viewed bytes must outlive the parser.
  std::string_view in_;
};

void BM_ParseRequestHeadBeast(benchmark::State& state) {
  Request req;
  for (auto _ : state) {
    // A basic_parser handles a single message, so its construction is part of the measured time.
    BeastHead p(req, kHead);
    p.header_limit(1 << 20);
    boost::system::error_code ec;
    auto n = p.put(boost::asio::buffer(kHead), ec);
    benchmark::DoNotOptimize(n);
    // n counts the bytes put consumed, so Keep gets exactly the head.
    if (ec || !p.is_header_done() || !req.header.Keep(std::string_view(kHead).substr(0, n))) {
      state.SkipWithError("parse failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseRequestHeadBeast);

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
    // Empties the string but keeps its capacity, so later iterations do not measure its growth.
    out.clear();
    platform::http::wire::AppendResponseHead(out, 200, h, f);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendResponseHead);

}  // namespace
