// Edge coverage for afl-fuzz from GCC's -fsanitize-coverage=trace-pc.
//
// GCC calls __sanitizer_cov_trace_pc at the start of every basic block of an
// instrumented function. The block is named by its call site; an edge is the
// pair (previous block, this block), hashed into AFL++'s shared coverage map
// the way AFL's own instrumentation does it. Before afl-fuzz attaches (or
// when a target runs on its own) __afl_area_ptr points to the runtime's
// private map, so the hook is always safe to call. The previous block is
// the runtime's own __afl_prev_loc, which its persistent loop clears before
// every input, so an input's edges do not depend on the one before it.
//
// This file itself must not be instrumented: the hook would call itself.

#include <cstdint>

extern "C" {
extern std::uint8_t* __afl_area_ptr;
extern std::uint32_t __afl_map_size;
extern __thread std::uint16_t __afl_prev_loc[];
}

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // A multiplicative hash: call sites are a few bytes apart, so their low
  // bits alone would crowd a small part of the map.
  const auto block = static_cast<std::uint16_t>((pc * 0x9E3779B97F4A7C15ull) >> 48);
  std::uint32_t edge = block ^ __afl_prev_loc[0];
  if (edge >= __afl_map_size) {
    edge %= __afl_map_size;
  }
  std::uint8_t& hits = __afl_area_ptr[edge];
  // Saturating, so a hot loop never wraps its counter back to "not seen".
  hits += hits != 0xFF;
  __afl_prev_loc[0] = static_cast<std::uint16_t>(block >> 1);
}
