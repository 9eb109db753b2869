#pragma once
// Cancellation contexts: a root that never ends, and derived contexts that
// end when cancelled, when their deadline passes, or when their parent ends.
// Err() is success while the context is live, then one of the two sentinels
// below: whichever ending came first, in this context or above it.
//
// A context is looked at, not waited on: nothing runs when it ends, and no
// thread or timer stands behind a deadline. Code that must react to an end
// at once (the HTTP layer) uses its event loop's timers and cancellation.
//
// Thread safety: every operation may be called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/platform/errors/error.hpp"

namespace platform {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // Success while live; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;

  friend struct ContextFactory;
};

// A child of parent and the function that cancels it. Call the function on
// every way out; calling it again, or after the context ended, changes nothing.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// Like WithCancel, and the child ends with ErrDeadlineExceeded at `deadline`
// (or at the parent's deadline if that is earlier).
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      Context::Clock::duration timeout);

}  // namespace platform
