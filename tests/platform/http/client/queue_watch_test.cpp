// The watch on a pool's new connections: when it finds one waiting in its
// upstream's listen queue, and when the pool's sweep is to look again.

#include "internal/platform/http/client/queue_watch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "internal/platform/http/client/transport_pool.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::detail::QueueWatch;
using platform::http::detail::UpConn;
using Finding = QueueWatch::Finding;
using Clock = QueueWatch::Clock;
using FractionMs = std::chrono::duration<double, std::milli>;

std::int64_t msOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// One watched connection made waited ago, unanswered, and what the pools
// know of its upstream: whether they hold connections to it idle, and how
// long ago a new connection to it got its first answer (none when nullopt).
// The finding, and when the sweep is to look again: nextLook after now, or
// not at all when nothing waits. A next look at a time already past would
// make the sweep run again at once, over and over, while the connection
// waits.
TEST(QueueWatch, FindsAQueueOnlyWhileNothingNewIsLetIn) {
  constexpr auto kWait = 100ms;
  struct Case {
    std::string name;
    std::chrono::milliseconds waited;
    bool answered;
    bool holdsIdle;
    std::optional<std::chrono::milliseconds> firstAnswerAgo;
    Finding want;
    std::optional<std::chrono::milliseconds> nextLook;
  };
  const std::vector<Case> cases = {
      {"not waited long enough", 40ms, false, true, std::nullopt, Finding::kNone, 60ms},
      {"waited, idle held, nobody let in", 150ms, false, true, std::nullopt, Finding::kNews, kWait / 2},
      {"waited, idle held, nobody let in lately", 150ms, false, true, 120ms, Finding::kNews, kWait / 2},
      {"another let in meanwhile (saturated)", 150ms, false, true, 30ms, Finding::kNone, 70ms},
      {"nothing of ours idle (busy)", 150ms, false, false, std::nullopt, Finding::kNone, kWait / 2},
      {"answered", 150ms, true, true, std::nullopt, Finding::kNone, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    QueueWatch watch;
    QueueWatch::Shared shared;
    auto conn = std::make_shared<UpConn>(io.get_executor(), 9);
    watch.Watch(conn, kWait);
    const auto now = conn->madeAt + c.waited;
    conn->answered = c.answered;
    if (c.firstAnswerAgo) {
      shared.firstAnswerMs = msOf(now - *c.firstAnswerAgo);
    }
    EXPECT_EQ(watch.Find(shared, kWait, c.holdsIdle, now), c.want);
    const auto next = watch.NextLook(shared, kWait, now);
    ASSERT_EQ(next.has_value(), c.nextLook.has_value());
    if (next) {
      // Within a millisecond: the shared times are kept in whole ones.
      EXPECT_NEAR(FractionMs(*next - now).count(), FractionMs(*c.nextLook).count(), 1.0);
    }
    if (c.want == Finding::kNews) {
      // Found once, the finding is known to the other pools for the wait.
      EXPECT_EQ(watch.Find(shared, kWait, c.holdsIdle, now + 10ms), Finding::kQueued);
      EXPECT_TRUE(QueueWatch::QueuedRecently(shared, kWait, now + kWait - 10ms));
      EXPECT_FALSE(QueueWatch::QueuedRecently(shared, kWait, now + kWait + 10ms));
    }
  }
}

}  // namespace
