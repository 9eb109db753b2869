// Contexts: cancellation, deadlines, what a child takes from its parent, and
// which ending is reported when two happen.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <thread>
#include <vector>

#include "internal/platform/context/context.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ErrCanceled;
using platform::ErrDeadlineExceeded;
using platform::Error;
using Clock = Context::Clock;

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // Cancelling a child leaves the root alone.
  auto [child, cancel] = platform::WithCancel(bg);
  cancel();
  EXPECT_FALSE(Context::Background().Err());
}

TEST(ContextTest, CancelEndsTheContextAndEverythingBelowIt) {
  auto [parent, cancelParent] = platform::WithCancel(Context::Background());
  auto [child, cancelChild] = platform::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = platform::WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = platform::WithCancel(parent);

  cancelChild();
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_FALSE(parent.Err()) << "a child's end does not reach its parent";
  EXPECT_FALSE(sibling.Err());

  cancelParent();
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  // Calling a cancel function again, or after the end, changes nothing.
  cancelChild();
  cancelGrandchild();
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  cancelSibling();
}

TEST(ContextTest, DeadlinesAndWhatChildrenInherit) {
  const auto soon = Clock::now() + 1h;
  auto [parent, cancelParent] = platform::WithDeadline(Context::Background(), soon);
  auto [later, cancelLater] = platform::WithDeadline(parent, soon + 1h);
  auto [earlier, cancelEarlier] = platform::WithDeadline(parent, soon - 30min);
  auto [plain, cancelPlain] = platform::WithCancel(parent);

  EXPECT_EQ(parent.Deadline(), soon);
  EXPECT_EQ(later.Deadline(), soon) << "a child cannot outlive its parent's deadline";
  EXPECT_EQ(earlier.Deadline(), soon - 30min);
  EXPECT_EQ(plain.Deadline(), soon);
  for (const Context* c : {&parent, &later, &earlier, &plain}) {
    EXPECT_FALSE(c->Err());
  }

  // A deadline that has passed ends the context at once, and its children.
  auto [expired, release] = platform::WithTimeout(parent, 0ns);
  auto [below, releaseBelow] = platform::WithCancel(expired);
  EXPECT_EQ(expired.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(below.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(parent.Err());

  // A short one ends by itself, with nobody calling anything.
  auto [brief, releaseBrief] = platform::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(brief.Err());
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(brief.Err(), ErrDeadlineExceeded);
  for (auto* f :
       {&cancelParent, &cancelLater, &cancelEarlier, &cancelPlain, &release, &releaseBelow, &releaseBrief}) {
    (*f)();
  }
}

TEST(ContextTest, TheFirstEndingStaysTheReason) {
  // Cancelled, then the deadline passes: still cancelled.
  {
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 20ms);
    cancel();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ctx.Err(), ErrCanceled);
  }
  // The deadline passed, then cancelled: still the deadline.
  {
    auto [ctx, cancel] = platform::WithDeadline(Context::Background(), Clock::now() - 1ms);
    cancel();
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  }
  // The parent is cancelled after the child's own deadline passed: the deadline.
  {
    auto [parent, cancelParent] = platform::WithCancel(Context::Background());
    auto [child, cancelChild] = platform::WithDeadline(parent, Clock::now() - 1ms);
    cancelParent();
    EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
    cancelChild();
  }
  // The parent was cancelled before the child's deadline passed: cancelled.
  {
    auto [parent, cancelParent] = platform::WithCancel(Context::Background());
    auto [child, cancelChild] = platform::WithTimeout(parent, 20ms);
    cancelParent();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(child.Err(), ErrCanceled);
    cancelChild();
  }
}

TEST(ContextTest, CancelFromAnotherThreadIsSeen) {
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  std::thread([cancel = cancel] { cancel(); }).join();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

// The threads of this process.
std::size_t threadCount() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) {
    return 0;
  }
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}

TEST(ContextTest, DeadlinesCostNoThread) {
  const std::size_t before = threadCount();
  ASSERT_GT(before, 0u);
  std::vector<std::pair<Context, std::function<void()>>> held;
  for (int i = 0; i < 50; ++i) {
    held.push_back(platform::WithTimeout(Context::Background(), 1h));
  }
  EXPECT_EQ(threadCount(), before);
  for (auto& [ctx, cancel] : held) {
    cancel();
  }
}

}  // namespace
