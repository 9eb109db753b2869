/*
 * Runs the callbacks still subscribed at the first Cancel; one that comes later runs inside
 * Subscribe.
 */
#include "internal/platform/http/message.hpp"

namespace platform::http {

std::uint64_t Cancellation::Subscribe(std::function<void()> fn) {
  if (cancelled_) {
    fn();
    return 0;
  }
  auto id = next_++;
  subscribers_.push_back(Subscriber{id, std::move(fn)});
  return id;
}

void Cancellation::Unsubscribe(std::uint64_t id) noexcept {
  for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
    if (it->id == id) {
      subscribers_.erase(it);
      return;
    }
  }
}

void Cancellation::Cancel() {
  if (cancelled_) {
    return;
  }
  cancelled_ = true;
  // Callbacks may subscribe or unsubscribe without disturbing this loop, but unsubscribing now no
  // longer stops one that is yet to run.
  auto run = std::move(subscribers_);
  subscribers_.clear();
  for (auto& s : run) {
    s.fn();
  }
}

}  // namespace platform::http
