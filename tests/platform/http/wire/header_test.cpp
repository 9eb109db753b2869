#include "internal/platform/http/wire/header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform::http {
namespace {

std::vector<std::string> flatten(const Header& h) {
  std::vector<std::string> out;
  for (const auto& f : h) {
    out.push_back(std::string(f.name) + "=" + std::string(f.value));
  }
  return out;
}

// Views handed out by a header keep pointing at its bytes while it grows
// past many arena blocks, has fields replaced and removed, and moves.
TEST(Header, ViewsOutliveGrowthChangesAndMoves) {
  Header h;
  h.Add("Host", "example.test");
  const std::string_view host = *h.Get("host");
  const std::string_view firstName = h.begin()->name;
  std::string big(3000, 'v');
  for (int i = 0; i < 200; ++i) {
    h.Add("X-Field-" + std::to_string(i), big + std::to_string(i));
  }
  h.Set("X-Field-7", "seven");
  h.Del("X-Field-8");
  Header moved = std::move(h);
  EXPECT_TRUE(h.empty());  // NOLINT(bugprone-use-after-move): a moved-from header is empty by contract
  EXPECT_EQ(host, "example.test");
  EXPECT_EQ(firstName, "Host");
  EXPECT_EQ(moved.size(), 200u);
  EXPECT_EQ(*moved.Get("x-field-7"), "seven");
  EXPECT_EQ(moved.Get("X-Field-8"), nullptr);
  EXPECT_EQ(*moved.Get("X-Field-199"), big + "199");
}

// A copy owns its bytes: the source can change or go away.
TEST(Header, CopyIsIndependent) {
  Header copy;
  {
    Header src;
    src.Add("A", "1");
    src.Add("Long-Name-Of-A-Field", std::string(100, 'x'));
    copy = src;
    src.Set("A", "2");
    const Header& same = copy;
    copy = same;  // self-assignment keeps the fields
  }
  EXPECT_EQ(flatten(copy),
            (std::vector<std::string>{"A=1", "Long-Name-Of-A-Field=" + std::string(100, 'x')}));
}

// Values taken from the header itself may be written back into it, also
// when that grows the arena.
TEST(Header, SetAndAddFromItsOwnValues) {
  Header h;
  h.Add("A", std::string(400, 'a'));
  h.Add("B", "b");
  h.Add("a", "second");
  h.Set("B", *h.Get("A"));
  h.Add("C", *h.Get("B"));
  h.Set("A", "one");
  EXPECT_EQ(flatten(h),
            (std::vector<std::string>{"A=one", "B=" + std::string(400, 'a'), "C=" + std::string(400, 'a')}));
  h.DelIf([](const Header::Field& f) { return f.name == "B"; });
  EXPECT_EQ(flatten(h), (std::vector<std::string>{"A=one", "C=" + std::string(400, 'a')}));
}

// Freed blocks are handed to later heads of the same thread: heads that are
// still alive, moved ones included, keep their bytes while others come and
// go, and a head that leaves a thread outlives that thread's kept blocks.
TEST(Header, HeadsOutliveOthersRecycledAndTheirThread) {
  auto build = [](const std::string& tag) {
    Header h;
    for (int i = 0; i < 5; ++i) {
      h.Add("Name-" + tag, tag + std::to_string(i));
    }
    return h;
  };
  std::vector<Header> kept;
  std::thread worker([&] {
    for (int round = 0; round < 100; ++round) {
      Header gone = build("gone" + std::to_string(round));
      Header copy = gone;
      gone.clear();
      Header next = build("next" + std::to_string(round));
      if (round % 10 == 0) {
        kept.push_back(std::move(copy));
        kept.push_back(std::move(next));
      }
    }
  });
  worker.join();
  ASSERT_EQ(kept.size(), 20u);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::string tag = (k % 2 == 0 ? "gone" : "next") + std::to_string(k / 2 * 10);
    std::vector<std::string> want;
    for (int i = 0; i < 5; ++i) {
      want.push_back("Name-" + tag + "=" + tag + std::to_string(i));
    }
    EXPECT_EQ(flatten(kept[k]), want) << tag;
  }
  kept.clear();  // blocks of another thread's heads go back to this one's heap
  EXPECT_EQ(flatten(build("main")).size(), 5u);
}

}  // namespace
}  // namespace platform::http
