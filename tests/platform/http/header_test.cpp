#include "internal/platform/http/header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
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

}  // namespace
}  // namespace platform::http
