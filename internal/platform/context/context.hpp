#pragma once
// Cancellation contexts: a root that is never cancelled, and derived
// contexts that end when cancelled, when their deadline passes, or when
// their parent ends. Err() is success while the context is live, then one
// of the two sentinels below (or what the parent ended with).
//
// Thread safety: every operation may be called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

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
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until the context has ended or `until` has passed; returns Err().
  Error WaitUntil(Clock::time_point until) const;
  // Calls fn once when the context ends (at once if it already has), from
  // the thread that ends it. Returns an id for RemoveOnDone.
  std::uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(std::uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;

  friend struct ContextFactory;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
};

// A child of parent and the function that cancels it (and releases its
// resources; call it on every way out).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// Like WithCancel, and the child ends with ErrDeadlineExceeded at `deadline`.
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      Context::Clock::duration timeout);

}  // namespace platform
