// The signal watch: the first signal is given to the wait, later ones are
// absorbed, and the default handling returns when the watch ends. Steps that
// raise signals run in a child process (a death test), which reports a
// failed step by its exit status.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "internal/platform/signal/signal.hpp"

namespace {

namespace asio = boost::asio;
using platform::signal::Watch;

// Exit statuses of the child's failed steps.
enum : int { kNoWatch = 2, kWrongFirst = 3, kSecondWaitGotOne = 4, kSurvivedDefault = 5 };

[[noreturn]] void firstTakenLaterAbsorbedThenDefault() {
  asio::io_context loop(1);
  {
    auto watch = Watch::New(loop, {SIGUSR1, SIGUSR2});
    if (!watch) {
      ::_exit(kNoWatch);
    }
    std::raise(SIGUSR1);  // before anyone waits: kept for the wait
    int first = -1, second = -1;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          first = co_await watch->Wait();
          // Both would end the process if they still had their default effect.
          std::raise(SIGUSR2);
          std::raise(SIGUSR1);
          second = co_await watch->Wait();
        },
        asio::detached);
    loop.run();
    if (first != SIGUSR1) {
      ::_exit(kWrongFirst);
    }
    if (second != 0) {
      ::_exit(kSecondWaitGotOne);
    }
  }
  std::raise(SIGUSR1);  // the watch has ended: this ends the process
  ::_exit(kSurvivedDefault);
}

[[noreturn]] void signalFromAnotherThreadWhileWaiting() {
  asio::io_context loop(1);
  auto watch = Watch::New(loop, {SIGUSR1, SIGUSR2});
  if (!watch) {
    ::_exit(kNoWatch);
  }
  int got = -1;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { got = co_await watch->Wait(); }, asio::detached);
  // Sent from another thread once the wait has begun: the loop runs the
  // coroutine up to its wait first, then this.
  std::thread sender;
  asio::post(loop, [&] { sender = std::thread([] { ::kill(::getpid(), SIGUSR2); }); });
  loop.run();
  sender.join();
  ::_exit(got == SIGUSR2 ? 0 : kWrongFirst);
}

TEST(SignalWatchDeathTest, FirstTakenLaterAbsorbedThenDefaultReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(firstTakenLaterAbsorbedThenDefault(), testing::KilledBySignal(SIGUSR1), "");
}

TEST(SignalWatchDeathTest, SignalSentWhileWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(signalFromAnotherThreadWhileWaiting(), testing::ExitedWithCode(0), "");
}

TEST(SignalWatchTest, CancelledWaitGivesZero) {
  asio::io_context loop(1);
  auto watch = Watch::New(loop, {SIGUSR1});
  ASSERT_TRUE(watch);
  asio::cancellation_signal stop;
  int got = -1;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { got = co_await watch->Wait(); },
      asio::bind_cancellation_slot(stop.slot(), asio::detached));
  asio::post(loop, [&] { stop.emit(asio::cancellation_type::terminal); });
  loop.run();
  EXPECT_EQ(got, 0);
}

TEST(SignalWatchTest, UncatchableSignalIsRefused) {
  asio::io_context loop(1);
  auto watch = Watch::New(loop, {SIGTERM, SIGKILL});
  ASSERT_FALSE(watch);
  EXPECT_NE(watch.error().Message().find("signal 9"), std::string::npos) << watch.error().Message();
}

}  // namespace
