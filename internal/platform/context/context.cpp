#include "internal/platform/context/context.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

namespace platform {

namespace {
using Rep = Context::Clock::rep;
constexpr Rep kLive = std::numeric_limits<Rep>::max();
}  // namespace

// One link of a chain from a context up to the root. Only the cancel time
// changes, once; the rest is fixed when the context is made.
struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<Clock::time_point> deadline;  // already the earliest along the chain
  std::atomic<Rep> canceledAt{kLive};         // time since the clock's epoch; kLive while not
};

Context Context::Background() {
  static const auto kRoot = std::make_shared<Node>();
  return Context(kRoot);
}

Error Context::Err() const {
  // The earliest cancellation along the chain, then the deadline: an ending
  // that came first stays the reason even when another follows.
  Rep canceled = kLive;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    canceled = std::min(canceled, n->canceledAt.load(std::memory_order_acquire));
  }
  const auto& deadline = node_->deadline;
  if (canceled != kLive && (!deadline || canceled < deadline->time_since_epoch().count())) {
    return ErrCanceled;
  }
  // A cancellation at or after the deadline came too late to be the reason
  // (and the deadline has passed, as the cancellation lies in the past).
  if (deadline && Clock::now() >= *deadline) {
    return ErrDeadlineExceeded;
  }
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

struct ContextFactory {
  // Makes a child and its cancel function, whose first call records when.
  static std::pair<Context, std::function<void()>> Child(const Context& parent,
                                                         std::optional<Context::Clock::time_point> deadline);
};

std::pair<Context, std::function<void()>> ContextFactory::Child(
    const Context& parent, std::optional<Context::Clock::time_point> deadline) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->deadline = parent.node_->deadline;
  if (deadline && (!node->deadline || *deadline < *node->deadline)) {
    node->deadline = deadline;
  }
  auto cancel = [node] {
    Rep live = kLive;
    node->canceledAt.compare_exchange_strong(live, Context::Clock::now().time_since_epoch().count(),
                                             std::memory_order_acq_rel);
  };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  return ContextFactory::Child(parent, std::nullopt);
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline) {
  return ContextFactory::Child(parent, deadline);
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace platform
