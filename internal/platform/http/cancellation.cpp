#include "internal/platform/http/message.hpp"

namespace platform::http {

std::uint64_t Cancellation::Subscribe(std::function<void()> fn) {
  if (cancelled_) {
    fn();
    return 0;
  }
  auto id = next_++;
  subscribers_.emplace(id, std::move(fn));
  return id;
}

void Cancellation::Unsubscribe(std::uint64_t id) noexcept { subscribers_.erase(id); }

void Cancellation::Cancel() {
  if (cancelled_) {
    return;
  }
  cancelled_ = true;
  auto run = std::move(subscribers_);
  subscribers_.clear();
  for (auto& [id, fn] : run) {
    fn();
  }
}

}  // namespace platform::http
