#include "internal/platform/authority/authority.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::authority {
namespace {

// What splits, into which host and port, and what does not split at all.
TEST(Authority, SplitAtTheLastColon) {
  struct Case {
    std::string_view in;
    bool splits;
    std::string_view host, port;
  } cases[] = {
      {"a.example:80", true, "a.example", "80"},
      {":8080", true, "", "8080"},
      {"a:", true, "a", ""},
      {"a:http", true, "a", "http"},  // the port is not examined
      {"[::1]:80", true, "::1", "80"},
      {"[]:80", true, "", "80"},
      {"[v6]:", true, "v6", ""},
      {"a.example", false, {}, {}},
      {"", false, {}, {}},
      {"[::1]", false, {}, {}},   // the last colon is inside the brackets
      {"a:b:80", false, {}, {}},  // a colon in a host without brackets
      {"::1:80", false, {}, {}},
      {"[::1:80", false, {}, {}},    // no closing bracket
      {"[::1]x:80", false, {}, {}},  // the bracket is not just before the colon
      {"[a]b]:80", false, {}, {}},   // the first closing bracket is not that one
      {"[a[b]:80", false, {}, {}},   // an opening bracket inside
      {"a[b:80", false, {}, {}},     // brackets outside a bracketed host
      {"ab]:80", false, {}, {}},
      {"[::1]:8]0", false, {}, {}},
  };
  for (const auto& c : cases) {
    const auto hp = Split(c.in);
    ASSERT_EQ(hp.has_value(), c.splits) << c.in;
    if (hp) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
  }
}

// The port part is found where Split finds it, also when the host part
// would not split.
TEST(Authority, PortPartFollowsTheLastColonOutsideBrackets) {
  for (const auto& [in, want] :
       std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>>{
           {"a:80", "80"},
           {":x", "x"},
           {"a:", ""},
           {"a:b:80", "80"},
           {"[::1]:80", "80"},
           {"[::1]", std::nullopt},
           {"a.example", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(PortPart(in), want) << in;
    if (const auto hp = Split(in)) {
      EXPECT_EQ(hp->port, want) << in;
    }
  }
}

TEST(Authority, PortIsDecimalUpTo65535) {
  for (const auto& [in, want] :
       std::initializer_list<std::pair<std::string_view, std::optional<std::uint16_t>>>{
           {"0", 0},
           {"80", 80},
           {"000", 0},
           {"08080", 8080},
           {"65535", 65535},
           {"65536", std::nullopt},
           {"99999", std::nullopt},
           {"4294967297", std::nullopt},
           {"18446744073709551617", std::nullopt},
           {"", std::nullopt},
           {"http", std::nullopt},
           {"-1", std::nullopt},
           {"+80", std::nullopt},
           {" 80", std::nullopt},
           {"80 ", std::nullopt},
           {"0x50", std::nullopt},
           {"8080a", std::nullopt},
       }) {
    EXPECT_EQ(ParsePort(in), want) << in;
  }
}

// Exactly letters, digits and "!$%&'()*+,-.:;=@[]_~"; every other byte,
// the high ones included, is refused wherever it stands.
TEST(Authority, HostBytesAreExactlyTheSet) {
  const std::string_view kExtra = "!$%&'()*+,-.:;=@[]_~";
  for (int c = 0; c < 256; ++c) {
    const bool want = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      kExtra.find(static_cast<char>(c)) != std::string_view::npos;
    const std::string b(1, static_cast<char>(c));
    EXPECT_EQ(HostBytes(b), want) << "byte " << c;
    EXPECT_EQ(HostBytes("a" + b + "b"), want) << "byte " << c;
  }
  EXPECT_TRUE(HostBytes(""));
}

}  // namespace
}  // namespace platform::authority
