#pragma once
// Signal watch on an event loop. From the moment a Watch is made, the given
// signals no longer have their default effect: Wait() completes with the
// first one taken (also one taken before the call), and every later one is
// absorbed. When the watch ends (its destruction), the default handling of
// the signals returns.
//
// Threading: make, wait on and destroy a Watch on the thread that runs its
// io_context (or while the io_context does not run). The signals may be
// delivered to any thread of the process.

#include <initializer_list>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/errors/error.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace platform::signal {

class Watch {
 public:
  // Takes the signals over; fails for a signal that cannot be caught.
  static Result<Watch> New(boost::asio::io_context& ioc, std::initializer_list<int> signals);
  Watch(Watch&&) noexcept;
  Watch& operator=(Watch&&) noexcept;
  ~Watch();

  // The number of the first signal taken. 0 when the awaiting operation is
  // cancelled, and for any wait after the first signal was given: later
  // signals are absorbed, not kept for another wait.
  boost::asio::awaitable<int> Wait();

 private:
  struct Impl;
  explicit Watch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::signal
