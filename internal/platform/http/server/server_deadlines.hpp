#pragma once
// Private to the server: the deadlines of a served connection. The pending
// read's and the pending write's, and the time an idle kept-alive
// connection parks, with whatever else the connection follows (the
// client-gone watch's start), share one timer that follows the earliest of
// them, and only when it must fire earlier than it is set to: one that
// wakes before its deadline waits again. A kept-alive connection thus costs
// no timer operation (and no system call) per request.
//
// Thread safety: as its connection's: created, used and destroyed on the
// connection's io_context thread only.

#include <algorithm>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "internal/platform/http/io/lazy_deadline.hpp"
#include "internal/platform/http/server/server_link.hpp"

namespace platform::http::detail {

class ConnDeadlines {
 public:
  using Clock = ServerLink::Clock;
  using TimePoint = Clock::time_point;
  static constexpr TimePoint kNone = TimePoint::max();

  // On the io_context's own executor type: a type-erased executor would
  // make the timer 48 bytes larger.
  explicit ConnDeadlines(const boost::asio::io_context::executor_type& ex) : timer_(ex) {}
  ConnDeadlines(const ConnDeadlines&) = delete;
  ConnDeadlines& operator=(const ConnDeadlines&) = delete;

  // Each set to kNone when nothing is due; the connection follows them
  // again after a change (Follow).
  void ReadBy(TimePoint t) noexcept { readBy_ = t; }
  void WriteBy(TimePoint t) noexcept { writeBy_ = t; }
  void ParkAt(TimePoint t) noexcept { parkAt_ = t; }
  TimePoint ReadBy() const noexcept { return readBy_; }

  // After a wait ended at its time: whether the idle connection's time to
  // park came by now (it is no longer due then).
  bool ParkCame(TimePoint now) noexcept {
    if (now < parkAt_) {
      return false;
    }
    parkAt_ = kNone;
    return true;
  }
  // Which of the read and the write had no progress in time by now.
  enum class Lapse : std::uint8_t {
    kNone,
    kReadOnly,  // the read's deadline alone passed
    kWrite,     // the write's did, with or without the read's
  };
  Lapse Lapsed(TimePoint now) const noexcept {
    if (now < std::min(readBy_, writeBy_)) {
      return Lapse::kNone;
    }
    return now < writeBy_ ? Lapse::kReadOnly : Lapse::kWrite;
  }

  // Makes sure (owner.*Due)() runs once the earliest deadline, or also,
  // comes; a wait that would end first is kept. The wait holds its owner.
  template <class Owner, void (Owner::*Due)()>
  void Follow(Owner& owner, TimePoint also) {
    const auto due = std::min({readBy_, writeBy_, parkAt_, also});
    if (!timer_.Earlier(due)) {
      return;  // nothing due, or the pending wait ends first and looks again
    }
    timer_.DueBy(due,
                 [this, self = owner.shared_from_this()](auto wait, const boost::system::error_code& ec) {
                   if (timer_.Ended(wait, ec)) {
                     ((*self).*Due)();
                   }
                   // Otherwise replaced by a wait for an earlier deadline, or stopped.
                 });
  }
  // None is due: the read and the write have none, the wait ends. (The
  // park time is not touched.)
  void Stop() {
    readBy_ = kNone;
    writeBy_ = kNone;
    timer_.Cancel();
  }

 private:
  BasicLazyDeadline<boost::asio::io_context::executor_type> timer_;
  TimePoint readBy_ = kNone;
  TimePoint writeBy_ = kNone;
  TimePoint parkAt_ = kNone;
};

}  // namespace platform::http::detail
