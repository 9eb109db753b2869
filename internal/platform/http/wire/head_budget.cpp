/*
 * Sizes one shared byte limit from the machine's memory, then admits or refuses requests against
 * it with a lock-free counter and rations the refusal log.
 */
#include "internal/platform/http/wire/head_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace platform::http {

std::size_t HeadBudget::DefaultLimit() {
  constexpr std::size_t kMax = std::size_t{128} << 20;
  constexpr std::size_t kMin = std::size_t{16} << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) {
    return kMax;
  }
  const std::size_t physical = static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
  // 512 MiB of memory gives 64 MiB; 64 MiB gives 8, raised to 16.
  return std::clamp(physical / 8, kMin, kMax);
}

HeadBudget& HeadBudget::Process() {
  static HeadBudget budget(DefaultLimit());
  return budget;
}

bool HeadBudget::TryTake(std::size_t n) noexcept {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Take can push held past the limit, so that is tested first; otherwise limit_ - held would
    // wrap around.
    if (held > limit_ || n > limit_ - held) {
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

bool HeadBudget::ShouldLogRefusal() noexcept {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = lastLog_.load(std::memory_order_relaxed);
  // INT64_MIN marks no log yet; subtracting it would overflow.
  if (last != INT64_MIN && now - last < 1000) {
    return false;
  }
  // Of threads that read the same last, only one swaps and gets true.
  return lastLog_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

}  // namespace platform::http
