#pragma once
// ScopeExit runs a function when it goes out of scope, unless dismissed:
// the one clean-up guard for work that has no owning type of its own.
// Thread safety: a guard belongs to the scope that made it.

#include <utility>

namespace platform {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The function will not run.
  void Dismiss() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace platform
