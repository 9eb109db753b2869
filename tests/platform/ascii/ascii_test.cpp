#include "internal/platform/ascii/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using platform::ascii::AlnumAnd;
using platform::ascii::Lower;

// Every byte: the 26 capitals lowered, the rest (the lower letters, digits,
// punctuation, control bytes and every byte from 0x80) as they are.
TEST(Ascii, LowerTouchesOnlyTheCapitals) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : c;
    EXPECT_EQ(Lower(c), want) << b;
  }
}

// Every byte against the plain reading: a letter, a digit, or one of the
// extra bytes (here some punctuation and a byte above 0x7f, which no
// letter rule may take in).
TEST(Ascii, AlnumAndHoldsLettersDigitsAndTheExtraBytesOnly) {
  constexpr std::string_view kExtra = "-._~\xe9";
  constexpr auto kTable = AlnumAnd(kExtra);
  for (int b = 0; b < 256; ++b) {
    const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    const bool digit = b >= '0' && b <= '9';
    const bool extra = kExtra.find(static_cast<char>(b)) != std::string_view::npos;
    EXPECT_EQ(kTable[b], letter || digit || extra) << b;
  }
  static_assert(AlnumAnd("")['z'] && !AlnumAnd("")['-'], "a table is made at compile time");
}

}  // namespace
