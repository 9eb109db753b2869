#include "internal/platform/http/io/lazy_deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace platform::http::detail {
namespace {

using Clock = LazyDeadline::Clock;
using boost::system::error_code;
using namespace std::chrono_literals;

// What each wait's handler saw: which wait it was, and what Ended() said.
struct Seen {
  int wait;
  bool ended;
};

struct Fixture {
  boost::asio::io_context ioc;
  LazyDeadline d{ioc.get_executor()};
  std::vector<Seen> seen;
  // Asks for a wait by t; its handler records what it saw under the name n.
  void DueBy(Clock::time_point t, int n) {
    d.DueBy(t, [this, n](LazyDeadline::Wait w, const error_code& ec) {
      seen.push_back({n, d.Ended(w, ec)});
    });
  }
};

// An earlier deadline restarts the pending wait, which then ends replaced;
// a later one, or none, leaves the pending wait as it is and starts nothing.
TEST(LazyDeadline, RestartsOnlyForAnEarlierDeadline) {
  const auto now = Clock::now();
  Fixture f;
  f.DueBy(now + 1h, 1);
  EXPECT_EQ(f.d.WaitEnds(), now + 1h);
  f.DueBy(now - 1ms, 2);  // earlier: replaces wait 1
  EXPECT_EQ(f.d.WaitEnds(), now - 1ms);
  EXPECT_FALSE(f.d.Earlier(now + 2h));
  EXPECT_TRUE(f.d.Earlier(now - 2ms));
  f.DueBy(now + 2h, 3);                  // later: no wait
  f.DueBy(Clock::time_point::max(), 4);  // nothing due: no wait
  EXPECT_EQ(f.d.WaitEnds(), now - 1ms);
  f.ioc.run_for(5s);             // bounded: a wait restarted for a later time would hold it
  ASSERT_EQ(f.seen.size(), 2u);  // waits 3 and 4 never started
  EXPECT_EQ(f.seen[0].wait, 1);
  EXPECT_FALSE(f.seen[0].ended);
  EXPECT_EQ(f.seen[1].wait, 2);
  EXPECT_TRUE(f.seen[1].ended);
  EXPECT_FALSE(f.d.Waiting());
}

// The owner's deadline moved later while a wait for the old one was
// pending: that wait ends early, finds nothing due, and waits again for the
// new deadline, which is met once and no sooner.
TEST(LazyDeadline, AWaitThatEndsEarlyWaitsAgain) {
  boost::asio::io_context ioc;
  LazyDeadline d(ioc.get_executor());
  auto due = Clock::now();
  int waits = 0;
  int fired = 0;
  Clock::time_point firedAt;
  std::function<void()> follow = [&] {
    d.DueBy(due, [&](LazyDeadline::Wait w, const error_code& ec) {
      ++waits;
      if (!d.Ended(w, ec)) {
        return;
      }
      if (Clock::now() < due) {
        follow();
        return;
      }
      ++fired;
      firedAt = Clock::now();
    });
  };
  follow();
  due += 20ms;
  follow();  // later than the pending wait: left to it
  EXPECT_LT(d.WaitEnds(), due);
  ioc.run();
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(fired, 1);
  EXPECT_GE(firedAt, due);
}

// Cancel() ends the pending wait as replaced, also one whose time has come
// but whose handler has not run; a new deadline after it starts anew.
TEST(LazyDeadline, CancelEndsThePendingWaitAndAllowsANewOne) {
  const auto now = Clock::now();
  struct Case {
    const char* name;
    Clock::time_point at;
  };
  for (const Case& c : {Case{"pending", now + 1h}, Case{"already due", now - 1ms}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.DueBy(c.at, 1);
    f.d.Cancel();
    EXPECT_FALSE(f.d.Waiting());
    f.DueBy(now - 1ms, 2);
    f.ioc.run();
    ASSERT_EQ(f.seen.size(), 2u);
    EXPECT_EQ(f.seen[0].wait, 1);
    EXPECT_FALSE(f.seen[0].ended);
    EXPECT_EQ(f.seen[1].wait, 2);
    EXPECT_TRUE(f.seen[1].ended);
  }
}

// A wait whose time came is ended by the reactor before its handler runs;
// a Cancel() in between (here from another deadline's handler, run in the
// same turn) still makes Ended() say no.
TEST(LazyDeadline, CancelOutrunsAWaitAlreadyEnded) {
  const auto now = Clock::now();
  Fixture f;
  LazyDeadline other(f.ioc.get_executor());
  other.DueBy(now - 2ms, [&](LazyDeadline::Wait w, const error_code& ec) {
    if (other.Ended(w, ec)) {
      f.d.Cancel();
    }
  });
  f.DueBy(now - 1ms, 1);
  f.ioc.run();
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_FALSE(f.seen[0].ended);
}

}  // namespace
}  // namespace platform::http::detail
