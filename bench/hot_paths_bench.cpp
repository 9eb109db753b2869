// Micro benchmarks of the per-request functions outside the HTTP layer.
//   cmake --preset bench && cmake --build --preset bench && build/bench/bench/micro_bench

#include <benchmark/benchmark.h>

#include <string>

#include "internal/reverseproxy/adapter/http/query.hpp"
#include "internal/reverseproxy/domain/route.hpp"

namespace {

// The host string is built before the loop, so only the normalisation and the release of its
// result are timed.
void BM_NormalizeRequestHost(benchmark::State& state, std::string host) {
  for (auto _ : state) {
    auto r = reverseproxy::domain::NormalizeRequestHost(host);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_NormalizeRequestHost, plain, std::string("shop.example"));
// Upper-case letters and a port make the call do more than copy: the result is "api.shop.example".
BENCHMARK_CAPTURE(BM_NormalizeRequestHost, port_and_case, std::string("Api.Shop.EXAMPLE:8080"));
BENCHMARK_CAPTURE(BM_NormalizeRequestHost, long_name,
                  std::string("a-rather-long-label.another-label.yet-another-label.example.com:443"));

void BM_CleanQuery(benchmark::State& state, std::string q) {
  for (auto _ : state) {
    auto r = reverseproxy::adapter::http::cleanQuery(q);
    benchmark::DoNotOptimize(r);
  }
}
// With neither a ';' nor a broken escape, this query comes back unchanged.
BENCHMARK_CAPTURE(BM_CleanQuery, passthrough, std::string("page=2&sort=price&q=red+shoes"));
// Either the ';' or the broken escape "%zz" rules out the unchanged path, so this case times
// splitting, sorting and escaping.
BENCHMARK_CAPTURE(BM_CleanQuery, reencode, std::string("page=2;x=1&sort=price&q=red+shoes&bad=%zz"));

}  // namespace
