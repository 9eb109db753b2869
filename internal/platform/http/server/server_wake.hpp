#pragma once
// Private to the server: the wake-up a served connection's roles wait on
// while another holds what they need (a response write while a "100
// Continue" is written, the end of a body read or of the watch's read). A
// wake-up is a hint, never a state: each waiter checks its condition again.
//
// Thread safety: as its connection's: created, used and destroyed on the
// connection's io_context thread only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/server/server_link.hpp"

namespace platform::http::detail {

class ConnWake {
 public:
  using Clock = ServerLink::Clock;

  explicit ConnWake(const boost::asio::io_context::executor_type& ex)
      : timer_(ex, Clock::time_point::max()) {}
  ConnWake(const ConnWake&) = delete;
  ConnWake& operator=(const ConnWake&) = delete;

  // Wakes every waiter.
  void Wake() { timer_.cancel(); }
  // Until the next Wake (or a spurious one).
  Task<void> Wait() {
    // Waiters share the one wait: setting the expiry again would cancel the
    // others' waits, and they would wake each other without end.
    if (timer_.expiry() != Clock::time_point::max()) {
      timer_.expires_at(Clock::time_point::max());
    }
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  // On the io_context's own executor type: a type-erased executor would
  // make the timer 48 bytes larger.
  boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                    boost::asio::io_context::executor_type>
      timer_;
};

}  // namespace platform::http::detail
