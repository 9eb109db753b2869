#pragma once
// One timer that follows the earliest of its owner's deadlines lazily.
//
// Thread safety: none of its own. A LazyDeadline, its owner and the
// handlers of its waits run on one executor (the owner's socket's), and
// every member is called there.

#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace platform::http::detail {

// The owner's deadlines are values it changes as often as it likes; this
// keeps at most one wait pending, for the earliest one it was told of.
// DueBy(t) starts a wait when none is pending and restarts the pending one
// only when t is earlier than its expiry: a deadline that moved later, or
// went away, costs nothing, and the wait that then ends early finds nothing
// due and waits again for what is. Cancel() ends the pending wait: none is
// due any more.
//
// A wait's handler is called as handler(Wait, error_code) however the wait
// ends. The handler reaches its owner as the owner is kept (a shared or
// weak pointer, or this), and asks Ended(): true when this is the current
// wait and its time came; false when an earlier deadline or Cancel()
// replaced it, or the timer was cancelled or destroyed. Either way no wait
// is pending after a current one ends, and the handler may call DueBy again.
// A handler that does not keep its owner alive tests ec first: the wait of
// a timer destroyed with its owner ends with an error, and its owner must
// then not be touched.
template <class Executor = boost::asio::any_io_executor>
class BasicLazyDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  // Names one wait, so that a replaced one can be told from the current one.
  struct Wait {
    std::uint64_t gen;
  };

  explicit BasicLazyDeadline(const Executor& ex) : timer_(ex) {}
  BasicLazyDeadline(const BasicLazyDeadline&) = delete;
  BasicLazyDeadline& operator=(const BasicLazyDeadline&) = delete;

  // Makes sure a wait ends no later than t (max: nothing due, and nothing
  // to do); handler is the new wait's, when one starts.
  template <class Handler>
  void DueBy(TimePoint t, Handler&& handler) {
    if (!Earlier(t)) {
      return;  // the pending wait ends first, or nothing is due
    }
    waitEnds_ = t;
    timer_.expires_at(t);  // a pending wait for a later time ends, replaced
    timer_.async_wait([w = Wait{++gen_}, h = std::forward<Handler>(handler)](
                          const boost::system::error_code& ec) mutable { h(w, ec); });
  }

  // Whether w is the current wait and ended at its time; see above.
  bool Ended(Wait w, const boost::system::error_code& ec) {
    if (w.gen != gen_) {
      return false;
    }
    waitEnds_ = TimePoint::max();
    return !ec;
  }

  // None is due: the pending wait, if any, ends as replaced.
  void Cancel() {
    ++gen_;
    if (waitEnds_ != TimePoint::max()) {
      waitEnds_ = TimePoint::max();
      timer_.cancel();
    }
  }

  // Whether DueBy(t) would start a wait: an owner whose handler costs
  // something to make (a shared pointer to it) asks first.
  bool Earlier(TimePoint t) const { return t < waitEnds_; }
  bool Waiting() const { return waitEnds_ != TimePoint::max(); }
  // When the pending wait ends; max when none is pending.
  TimePoint WaitEnds() const { return waitEnds_; }
  Executor GetExecutor() { return timer_.get_executor(); }

 private:
  boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Executor> timer_;
  TimePoint waitEnds_ = TimePoint::max();
  std::uint64_t gen_ = 0;
};

using LazyDeadline = BasicLazyDeadline<>;

}  // namespace platform::http::detail
