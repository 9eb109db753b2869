/*
 * Checks UTF-8 decoding, encoding, trimming, lower-casing and quoting against tables of exact
 * inputs and results. One table of characters and broken sequences drives decoding from the front,
 * decoding from the back and encoding, so a row added there must hold for all three. The other
 * tests carry their own tables. A theme shared by many rows is what happens to invalid bytes:
 * decoding gives the replacement character for one byte, trimming leaves the byte in place, and
 * quoting shows its value.
 */
#include "internal/platform/unicode/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace platform::unicode;

// The rune and size expected when input is decoded from its front. For a broken sequence the size
// is 1 even if input is longer: \xe2\x82 gives the replacement character for its first byte alone.
struct DecodeCase {
  std::string input;
  char32_t rune;
  std::size_t size;
};

// The table is static and returned by reference, so the tests can work out a row's index from its
// address.
const std::vector<DecodeCase>& decodeCases() {
  static const std::vector<DecodeCase> kCases = {
      {"a", U'a', 1},
      {"\x7f", 0x7F, 1},
      {"\u00e9", 0xE9, 2},
      {"\u0800", 0x800, 3},
      {"\uffff", 0xFFFF, 3},
      {"\ufffd", 0xFFFD, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\xff", kReplacementChar, 1},
      {"\x80", kReplacementChar, 1},          // lone continuation byte
      {"\xc0\x80", kReplacementChar, 1},      // overlong NUL
      {"\xc1\xbf", kReplacementChar, 1},      // overlong
      {"\xe0\x80\x80", kReplacementChar, 1},  // overlong
      {"\xf0\x80\x80\x80", kReplacementChar, 1},
      {"\xed\xa0\x80", kReplacementChar, 1},      // surrogate U+D800
      {"\xf4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kReplacementChar, 1},
      {"\xc3", kReplacementChar, 1},  // truncated
      {"\xe2\x82", kReplacementChar, 1},
  };
  return kCases;
}

TEST(DecodeRune, FirstCharacter) {
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - decodeCases().data()));
    // The trailing z shows that decoding stops where the character ends. It also keeps truncated
    // rows broken, because z is no continuation byte: \xc3 followed by z still gives size 1.
    const DecodedRune d = DecodeRune(c.input + "z");
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
  EXPECT_EQ(DecodeRune("").size, 0u);
}

TEST(DecodeLastRune, LastCharacter) {
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - decodeCases().data()));
    const DecodedRune d = DecodeLastRune("z" + c.input);
    // Equal sizes mean that the row is one whole character or a single bad byte, which reads the
    // same from either end. A row such as \xc0\x80 has size 1 but two bytes, so it takes the other
    // branch.
    if (c.size == c.input.size()) {
      EXPECT_EQ(d.rune, c.rune);
      EXPECT_EQ(d.size, c.size);
    } else {
      // A broken sequence read from the end: only its last byte is taken.
      EXPECT_EQ(d.rune, kReplacementChar);
      EXPECT_EQ(d.size, 1u);
    }
  }
  EXPECT_EQ(DecodeLastRune("").size, 0u);
  // Five continuation bytes: no start within reach.
  EXPECT_EQ(DecodeLastRune("\x80\x80\x80\x80\x80").size, 1u);
}

TEST(AppendRune, EncodesAndReplacesInvalidValues) {
  for (const DecodeCase& c : decodeCases()) {
    // Rows for broken input cannot round-trip, since the replacement character encodes as three
    // bytes of its own. The real U+FFFD row has size 3 and is still tested.
    if (c.rune == kReplacementChar && c.size == 1) {
      continue;
    }
    std::string out;
    AppendRune(out, c.rune);
    EXPECT_EQ(out, c.input);
  }
  std::string out;
  // A surrogate and a value just above U+10FFFF have no UTF-8 form, so each is appended as U+FFFD.
  AppendRune(out, 0xD800);
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\ufffd\ufffd");
}

TEST(TrimSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  const std::vector<std::string> spaces = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const std::string& sp : spaces) {
    SCOPED_TRACE(Quote(sp));
    // The space between a and b must survive, while the doubled one at the end shows that trimming
    // goes on past the first match.
    EXPECT_EQ(TrimSpace(sp + "a" + sp + "b" + sp + sp), "a" + sp + "b");
    EXPECT_EQ(TrimSpace(sp), "");
  }
}

TEST(TrimSpace, StopsAtOtherCharactersAndInvalidBytes) {
  struct Case {
    std::string input;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"abc", "abc"},
           {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is no White_Space
           {"\u180ex", "\u180ex"},              // nor the Mongolian vowel separator
           {" \xff x \xff ", "\xff x \xff"},
           {" \xc2 ", "\xc2"},    // broken U+00A0 stays
           {"\xa0 x", "\xa0 x"},  // a bare continuation byte is not U+00A0
           {"x \xa0", "x \xa0"},
       }) {
    SCOPED_TRACE(Quote(c.input));
    EXPECT_EQ(TrimSpace(c.input), c.want);
  }
  const std::string s = "  view ";
  // The result is a view into the argument, here starting two bytes in, so it must not outlive the
  // string it was cut from.
  const std::string_view got = TrimSpace(s);
  EXPECT_EQ(got.data(), s.data() + 2);
}

TEST(ToLowerSimple, MapsEachCharacterOnItsOwn) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The literal is split between \xff and B because a hex escape would otherwise take B as a
  // further digit. Each invalid byte becomes its own U+FFFD, so the truncated \xe2\x82 gives two
  // of them.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"Hello-WORLD_09.[]@", "hello-world_09.[]@"},
           {"CAF\u00c9", "caf\u00e9"},
           {"\u212a", "k"},
           {"\u0130", "i"},
           {"\u03a3\u039f\u03a3", "\u03c3\u03bf\u03c3"},  // no final sigma: no context
           {"\u00df", "\u00df"},                          // no simple mapping
           {"\U00010400", "\U00010428"},
           {"A\xff"
            "B",
            "a\ufffd"
            "b"},
           {"\xe2\x82"
            "\u00c9",
            "\ufffd\ufffd\u00e9"},
       }) {
    SCOPED_TRACE(Quote(c.input));
    EXPECT_EQ(ToLowerSimple(c.input), c.want);
  }
  // Pure ASCII is not decoded: control bytes and DEL stay as they are.
  EXPECT_EQ(ToLowerSimple(std::string("A\0\x7f", 3)), std::string("a\0\x7f", 3));
}

TEST(IsPrintable, Categories) {
  // Combining marks, non-ASCII digits and U+FFFD itself count as printable.
  for (char32_t r :
       {U' ', U'a', U'~', U'\u00e9', U'\u0301', U'\u0668', U'\u00a7', U'\ufffd', U'\U0001F600'}) {
    EXPECT_TRUE(IsPrintable(r)) << std::hex << static_cast<unsigned>(r);
  }
  // The ASCII space passes above, but the other spaces here do not. Private use, unassigned,
  // surrogate and out-of-range values are refused as well.
  for (char32_t r : {U'\0', U'\t', U'\x7f', U'\u0085', U'\u00a0', U'\u200b', U'\u2028', U'\u3000', U'\ue000',
                     U'\U000E0001', char32_t{0x0378}, char32_t{0xD800}, char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrintable(r)) << std::hex << static_cast<unsigned>(r);
  }
}

TEST(QuoteRune, CharacterLiterals) {
  struct Case {
    char32_t rune;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {U'a', "'a'"},
           {U' ', "' '"},
           {U'"', "'\"'"},
           {U'\'', "'\\''"},
           {U'\\', "'\\\\'"},
           {U'\a', "'\\a'"},
           {U'\b', "'\\b'"},
           {U'\f', "'\\f'"},
           {U'\n', "'\\n'"},
           {U'\r', "'\\r'"},
           {U'\t', "'\\t'"},
           {U'\v', "'\\v'"},
           {U'\0', "'\\x00'"},
           {U'\x1b', "'\\x1b'"},
           {U'\x7f', "'\\x7f'"},
           {U'\u0085', "'\\u0085'"},
           {U'\u00a0', "'\\u00a0'"},
           {U'\u200b', "'\\u200b'"},
           {U'\ufeff', "'\\ufeff'"},
           {U'\u00e9', "'\u00e9'"},
           {U'\ufffd', "'\ufffd'"},
           {U'\U0001F600', "'\U0001F600'"},
           {U'\U000E0001', "'\\U000e0001'"},
           {U'\U0010FFFF', "'\\U0010ffff'"},
           {char32_t{0xD800}, "'\ufffd'"},
           {char32_t{0x110000}, "'\ufffd'"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteRune(c.rune), c.want);
  }
}

TEST(Quote, TextLiterals) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Here the double quote is escaped and the single one is not. Invalid bytes are written one by
  // one as \x escapes, so \xff stays distinct from a real U+FFFD in the text, which is kept as it
  // is.
  for (const Case& c : std::vector<Case>{
           {"", "\"\""},
           {"example.com", "\"example.com\""},
           {"o'neil \"x\" a\\b", "\"o'neil \\\"x\\\" a\\\\b\""},
           {"a\tb\nc\r\x01\x7f", "\"a\\tb\\nc\\r\\x01\\x7f\""},
           {"caf\u00e9 \u00a0\u200b", "\"caf\u00e9 \\u00a0\\u200b\""},
           {"\xff\xfe", "\"\\xff\\xfe\""},
           {"a\xc3", "\"a\\xc3\""},
           {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
           {"\ufffd", "\"\ufffd\""},  // a real U+FFFD is printable
           {"\U0001F600\U000E0001", "\"\U0001F600\\U000e0001\""},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.input), c.want);
  }
}

}  // namespace
