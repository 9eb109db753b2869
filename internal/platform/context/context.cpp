#include "internal/platform/context/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  bool root = false;

  // Ends the context with e unless it already ended; runs callbacks outside the lock.
  void End(const Error& e) {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

namespace {
std::shared_ptr<Context::State> rootState() {
  static auto s = [] {
    auto st = std::make_shared<Context::State>();
    st->root = true;
    return st;
  }();
  return s;
}
}  // namespace

struct ContextFactory {
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
};

Context Context::Background() { return Context(rootState()); }

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->err && state_->deadline && Clock::now() >= *state_->deadline) {
    return ErrDeadlineExceeded;
  }
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Error Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return static_cast<bool>(state_->err); });
  lock.unlock();
  return Err();
}

std::uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      if (state_->root) return 0;  // never ends
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto st = std::make_shared<Context::State>();
  st->deadline = parent.Deadline();
  std::weak_ptr<Context::State> weak = st;
  auto reg = parent.OnDone([weak, parent] {
    if (auto s = weak.lock()) s->End(parent.Err());
  });
  Context child = ContextFactory::Make(st);
  auto cancel = [st, parent, reg] {
    parent.RemoveOnDone(reg);
    st->End(ErrCanceled);
  };
  return {child, cancel};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline) {
  auto [child, cancel] = WithCancel(parent);
  auto st = child.state_;
  {
    std::lock_guard lock(st->mu);
    if (!st->deadline || deadline < *st->deadline) st->deadline = deadline;
  }
  // One short-lived waiter per deadline context: it ends the context when the
  // deadline passes so that OnDone callbacks and waiters see it on time.
  std::thread([st, deadline] {
    std::unique_lock lock(st->mu);
    if (st->cv.wait_until(lock, deadline, [&] { return static_cast<bool>(st->err); })) return;
    lock.unlock();
    st->End(ErrDeadlineExceeded);
  }).detach();
  return {child, cancel};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace platform
