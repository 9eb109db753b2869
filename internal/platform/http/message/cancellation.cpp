/*
 * Keeps the callbacks of a request and runs them once when it is cancelled. Ids start at 1, so the
 * 0 returned after cancellation matches no subscriber in Unsubscribe.
 */
#include "internal/platform/http/message/message.hpp"

namespace platform::http {

std::uint64_t Cancellation::Subscribe(std::function<void()> fn) {
  if (cancelled_) {
    fn();
    return 0;
  }
  auto id = next_++;
  subscribers_.push_back(Subscriber{.id = id, .fn = std::move(fn), .target = {}, .onTarget = nullptr});
  return id;
}

std::uint64_t Cancellation::subscribe(std::weak_ptr<void> target, void (*onTarget)(void*)) {
  Subscriber s{.id = 0, .fn = {}, .target = std::move(target), .onTarget = onTarget};
  if (cancelled_) {
    s.Run();
    return 0;
  }
  const auto id = s.id = next_++;
  subscribers_.push_back(std::move(s));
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
  // Callbacks may call back into this object. Moving the list out first keeps the loop valid, and
  // with cancelled_ already set, a nested Cancel returns at once.
  auto run = std::move(subscribers_);
  subscribers_.clear();
  for (auto& s : run) {
    s.Run();
  }
}

}  // namespace platform::http
