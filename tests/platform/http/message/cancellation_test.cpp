#include <gtest/gtest.h>

#include <memory>

#include "internal/platform/http/message/message.hpp"

namespace platform::http {
namespace {

struct Target {
  int calls = 0;
  void Hit() { ++calls; }
};

// A subscribed object that ends before the request is not called; a live
// one is called once, also when it subscribes after the cancellation; an
// unsubscribed one never.
TEST(Cancellation, MemberSubscribersRunOnlyWhileTheirObjectLives) {
  Cancellation c;
  auto live = std::make_shared<Target>();
  auto gone = std::make_shared<Target>();
  auto left = std::make_shared<Target>();
  std::weak_ptr<Target> goneWatch = gone;
  c.Subscribe<Target, &Target::Hit>(live);
  c.Subscribe<Target, &Target::Hit>(gone);
  const auto id = c.Subscribe<Target, &Target::Hit>(left);
  int plain = 0;
  c.Subscribe([&] { ++plain; });
  c.Unsubscribe(id);
  gone.reset();
  ASSERT_TRUE(goneWatch.expired()) << "the subscription must not keep its object alive";

  c.Cancel();
  c.Cancel();
  EXPECT_EQ(live->calls, 1);
  EXPECT_EQ(left->calls, 0);
  EXPECT_EQ(plain, 1);

  auto late = std::make_shared<Target>();
  EXPECT_EQ((c.Subscribe<Target, &Target::Hit>(late)), 0u);
  EXPECT_EQ(late->calls, 1);
}

}  // namespace
}  // namespace platform::http
