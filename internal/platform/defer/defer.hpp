#pragma once
// Runs a function when the scope ends, on every way out (return, co_return,
// exception, coroutine destruction), unless dismissed first. The one scope
// guard of the tree.
//
// Thread safety: none needed; a Defer belongs to its scope.

#include <utility>

namespace platform {

template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (armed_) {
      fn_();
    }
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

  // The function will not run.
  void Dismiss() noexcept { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace platform
