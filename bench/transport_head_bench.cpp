// Response-head parsing of the upstream transport: the largest single piece
// of a proxied request's user-space work (see docs/performance.md, "Where it
// stands"), measured here for whoever replaces or tunes it. Side by side:
// Beast's parser as the transport ran it (the head parsed where it lies, its
// fields taken into a Header that then keeps a copy of the head), and the
// parser of our own (response_head.hpp) as the transport runs it now, read
// in place and its fields taken into a Header the same way; and the parser
// alone, in place and fed (copying the head), without the Header.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "internal/platform/http/wire/header.hpp"
#include "internal/platform/http/wire/response_head.hpp"

namespace {

namespace bhttp = boost::beast::http;
using platform::http::Header;
using platform::http::ResponseHeadParser;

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

// Beast's parser with the callbacks the transport gave it: the status line
// kept, each field taken into the Header as a view into the input.
class BeastParser final : public bhttp::basic_parser<false> {
 public:
  explicit BeastParser(std::string_view input) : input_(input) { eager(false); }
  int status = 0;
  int version = 11;
  std::string reason;
  Header header;

 private:
  using Text = boost::beast::string_view;
  void on_request_impl(bhttp::verb, Text, Text, int, boost::system::error_code&) override {}
  void on_response_impl(int code, Text r, int v, boost::system::error_code&) override {
    header.Receive(0, nullptr);
    status = code;
    version = v;
    reason.assign(r.data(), r.size());
  }
  void on_field_impl(bhttp::field, Text name, Text value, boost::system::error_code&) override {
    header.AddReceived(input_, std::string_view(name.data(), name.size()),
                       std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(Text, boost::system::error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, Text, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, Text, boost::system::error_code&) override { return 0; }
  void on_finish_impl(boost::system::error_code&) override {}

  std::string_view input_;
};

void BM_ParseResponseHead(benchmark::State& state) {
  for (auto _ : state) {
    // A parser per response, no body parsed, the head kept in the Header.
    BeastParser p(kHead);
    p.header_limit(10 << 20);
    p.body_limit(boost::none);
    boost::system::error_code ec;
    auto n = p.put(boost::asio::buffer(kHead), ec);
    benchmark::DoNotOptimize(n);
    if (ec || !p.is_header_done() || !p.header.Keep(std::string_view(kHead).substr(0, n)) ||
        p.header.size() != 8) {
      state.SkipWithError("parse failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseResponseHead);

// As the transport reads a head now: one parser per thread, the head read in
// the connection's buffer, its fields taken into the Response's Header.
void BM_ParseResponseHeadOwn(benchmark::State& state) {
  ResponseHeadParser p(10 << 20);
  std::string buf = kHead;  // the connection's buffer, which a folded value may be joined in
  for (auto _ : state) {
    p.Reset(false);
    const std::size_t n = p.ReadInPlace(buf);
    const auto& h = p.Head();
    Header header;
    const bool kept = header.Receive(h.Bytes(), h.Index(), 0, nullptr);
    std::string reason(h.Reason());
    if (!p.Done() || !kept || header.size() != 8 || n != kHead.size()) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(reason);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseResponseHeadOwn);

// The parser alone, read in place: no copy, the index its only output.
void BM_ParseResponseHeadOwnParseOnly(benchmark::State& state) {
  ResponseHeadParser p(10 << 20);
  std::string buf = kHead;
  for (auto _ : state) {
    p.Reset(false);
    auto n = p.ReadInPlace(buf);
    benchmark::DoNotOptimize(n);
    if (!p.Done() || p.Head().size() != 8) {
      state.SkipWithError("parse failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseResponseHeadOwnParseOnly);

// The parser alone, fed: the head copied into the parser's own room, which
// it keeps across heads.
void BM_ParseResponseHeadOwnFed(benchmark::State& state) {
  ResponseHeadParser p(10 << 20);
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
BENCHMARK(BM_ParseResponseHeadOwnFed);

}  // namespace
