#include "internal/platform/http/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http::wire {
namespace {

// The line-break check reads eight bytes at a time: a break is found at
// every place of every length, and bytes near CR, LF and NUL in value (or
// with the high bit set) are not taken for them.
TEST(Wire, LineBreaksFoundAtEveryPlace) {
  for (std::size_t len = 1; len <= 24; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (char bad : {'\r', '\n', '\0'}) {
        std::string s(len, 'a');
        s[at] = bad;
        EXPECT_FALSE(NoLineBreak(s)) << "len " << len << " at " << at << " byte " << int(bad);
      }
    }
  }
  std::string near;
  for (int c : {0x01, 0x09, 0x0b, 0x0c, 0x0e, 0x8a, 0x8d, 0x80, 0xff, 0x20, 0x7f}) {
    near += static_cast<char>(c);
  }
  for (std::size_t from = 0; from < near.size(); ++from) {
    EXPECT_TRUE(NoLineBreak(near.substr(from) + near)) << from;
  }
  EXPECT_TRUE(NoLineBreak(""));
}

// A value cannot end its line early: CR and LF become spaces, wherever
// they are, and the rest of the line is kept as given.
TEST(Wire, AppendFieldBlanksLineBreaksInValues) {
  struct Case {
    std::string value;
    std::string want;
    bool clean;  // what a caller that refuses such values is told
  } cases[] = {
      {"plain", "plain", true},
      {"", "", true},
      {"a\r\nInjected: yes", "a  Injected: yes", false},
      {"0123456789abcdef\n", "0123456789abcdef ", false},
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8), false},
  };
  for (const auto& c : cases) {
    std::string out = "X";
    const bool clean = AppendField(out, "Name", c.value);
    EXPECT_EQ(out, "XName: " + c.want + "\r\n");
    EXPECT_EQ(clean, c.clean) << c.want;
  }
}

}  // namespace
}  // namespace platform::http::wire
