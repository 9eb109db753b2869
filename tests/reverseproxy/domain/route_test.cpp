#include "internal/reverseproxy/domain/route.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using reverseproxy::domain::NewRoute;
using reverseproxy::domain::NormalizeHostname;
using reverseproxy::domain::NormalizeRequestHost;
using reverseproxy::domain::Route;

const std::string kEmpty = "hostname must not be empty";
const std::string kLongOrIP = "hostname must be a DNS name no longer than 253 characters";
const std::string kBadLabel = "hostname contains an invalid label";
// The literal comes with its quotes and escapes already in place, as in badChar("'_'").
std::string badChar(const std::string& literal) { return "hostname contains invalid character " + literal; }

// Here n counts copies, not bytes: 127 copies of the two-byte U+00E9 make 254 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

// Either want is the canonical hostname (ok) or the exact error message.
struct Case {
  std::string input;
  bool ok;
  std::string want;
};
Case accept(std::string in, std::string want) { return {std::move(in), true, std::move(want)}; }
Case reject(std::string in, std::string msg) { return {std::move(in), false, std::move(msg)}; }

// A failing ASSERT returns from this helper, so the remaining rows of that table are skipped,
// while a failing EXPECT lets them run. The byte count in the trace helps with inputs whose
// characters are invisible.
template <class Fn>
void runCases(const std::vector<Case>& cases, Fn fn) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input bytes: \"" << c.input << "\" (" << c.input.size() << " bytes)");
    const platform::Result<std::string> got = fn(c.input);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << "accepted as " << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// 63 bytes is the longest label DNS allows. This constant must be defined before the next two,
// which are built from it during initialisation.
const std::string kA63 = std::string(63, 'a');
// Three labels of 63, three dots and a last label of 61 give 189 + 3 + 61 = 253 bytes, the longest
// name accepted.
const std::string kHost253 = kA63 + "." + kA63 + "." + kA63 + "." + std::string(61, 'a');
// One byte over the limit with every label still valid, so only the total length can cause the
// refusal.
const std::string kHost254 = kA63 + "." + kA63 + "." + kA63 + "." + std::string(62, 'a');

// Unicode spaces are trimmed before the dot is dropped, and the length is measured after that:
// kHost253 plus a dot has 254 bytes and passes. Near misses of IPv4, with a leading zero, a part
// of 256 or the wrong number of parts, count as names. U+212A and U+0130 lower-case to plain k and
// i, so lower-casing must come before the character check.
TEST(NormalizeHostname, TrimsLowerCasesAndDropsOneTrailingDot) {
  runCases(
      {
          accept("Example.COM", "example.com"),
          accept("  api.Example.com.  ", "api.example.com"),
          accept("\u00a0example.com\u3000", "example.com"),
          accept("\t\n\v\f\r\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fexample.com", "example.com"),
          accept("a--b.com", "a--b.com"),
          accept("xn--bcher-kva.example", "xn--bcher-kva.example"),
          accept(kA63 + ".com", kA63 + ".com"),
          accept(kHost253, kHost253),
          accept(kHost253 + ".", kHost253),
          accept("01.2.3.4", "01.2.3.4"),
          accept("1.2.3.256", "1.2.3.256"),
          accept("1.2.3", "1.2.3"),
          accept("123", "123"),
          accept("1.2.3.4.5", "1.2.3.4.5"),
          accept("\u212a"
                 "elvin.example",
                 "kelvin.example"),
          accept("\u0130stanbul.example", "istanbul.example"),
      },
      NormalizeHostname);
}

// Only one trailing dot is dropped, so "example.com.." still ends in an empty label and ".."
// becomes ".", a bad label rather than an empty name. Labels are checked from left to right:
// "ab-.c_d" fails on its first label before the underscore is seen. The row of 100 U+00E9 shows
// that a label's length is checked before its characters.
TEST(NormalizeHostname, RefusesEmptyAndBadLabels) {
  runCases(
      {
          reject("", kEmpty),
          reject(".", kEmpty),
          reject("   ", kEmpty),
          reject("\u00a0.\u3000", kEmpty),
          reject("example.com..", kBadLabel),
          reject("..", kBadLabel),
          reject(".example.com", kBadLabel),
          reject("a..b", kBadLabel),
          reject("-a.com", kBadLabel),
          reject("a-.com", kBadLabel),
          reject("-.com", kBadLabel),
          reject(std::string(64, 'a') + ".com", kBadLabel),
          reject("ab-.c_d", kBadLabel),
          reject(repeat("\u00e9", 100), kBadLabel),
      },
      NormalizeHostname);
}

// The limit counts bytes: 127 times U+00E9 is only 127 characters but 254 bytes. The trailing dot
// goes before the address check, so "1.2.3.4." is still a literal. In "1:2:3:4:5:6:7::" the double
// colon stands for a single group.
TEST(NormalizeHostname, RefusesLongNamesAndIPLiterals) {
  runCases(
      {
          reject(kHost254, kLongOrIP),
          reject(repeat("\u00e9", 127), kLongOrIP),
          reject("1.2.3.4", kLongOrIP),
          reject("1.2.3.4.", kLongOrIP),
          reject("0.0.0.0", kLongOrIP),
          reject("255.255.255.255", kLongOrIP),
          reject("::1", kLongOrIP),
          reject("::", kLongOrIP),
          reject("2001:DB8::1", kLongOrIP),
          reject("::ffff:192.0.2.1", kLongOrIP),
          reject("1:2:3:4:5:6:7:8", kLongOrIP),
          reject("1:2:3:4:5:6:1.2.3.4", kLongOrIP),
          reject("1::", kLongOrIP),
          reject("1:2:3:4:5:6:7::", kLongOrIP),
          reject("::2:3:4:5:6:7:8", kLongOrIP),
          reject("ABCD:ef01::", kLongOrIP),
      },
      NormalizeHostname);
}

// Texts that look like IPv6 but break RFC 4291 go on to the character check.
TEST(NormalizeHostname, MalformedIPv6IsNoLiteral) {
  for (const char* in : {"1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2::3", ":1::", "1:::2", "12345::1",
                         "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "1:", "::1:", "::01.2.3.4", "::1.2.3",
                         "1:2:3:4:5:6:7:1.2.3.4", "g::1"}) {
    SCOPED_TRACE(in);
    const auto got = NormalizeHostname(in);
    ASSERT_FALSE(got.has_value());
    // Checks only that the refusal is not the address message; which other message appears is left
    // open.
    EXPECT_NE(got.error().Message(), kLongOrIP);
  }
}

TEST(NormalizeHostname, NamesTheFirstInvalidCharacter) {
  runCases(
      {
          reject("fe80::1%eth0", badChar("':'")),
          reject("[::1]", badChar("'['")),
          reject("a_b.example", badChar("'_'")),
          reject("_dmarc.example.com", badChar("'_'")),
          reject("a b.com", badChar("' '")),
          reject("example.com .", badChar("' '")),
          reject("a\tb.com", badChar("'\\t'")),
          reject("o'neil.com", badChar("'\\''")),
          reject("a\\b.com", badChar("'\\\\'")),
          reject("a\"b.com", badChar("'\"'")),
          reject("caf\u00e9.com", badChar("'\u00e9'")),
          reject("CAF\u00c9.COM", badChar("'\u00e9'")),
          reject("a\xff"
                 "b.com",
                 badChar("'\ufffd'")),
          reject("a\u00a0b.com", badChar("'\\u00a0'")),
          reject("a\u200bb.com", badChar("'\\u200b'")),
          reject(std::string("a\0b.com", 7), badChar("'\\x00'")),
          reject("a\x7f"
                 "b.com",
                 badChar("'\\x7f'")),
          reject("a\U0001F600b.com", badChar("'\U0001F600'")),
          reject("a\U000E0001b.com", badChar("'\\U000e0001'")),
          reject("a_b.-c", badChar("'_'")),
      },
      NormalizeHostname);
}

// The port is cut off but not checked: an empty one, "abc" and 99999 all pass. Trimming and
// dropping the dot also apply to the host after the split, as "example.com :80" and
// "example.com.:443" show.
TEST(NormalizeRequestHost, SplitsOffThePort) {
  runCases(
      {
          accept("Example.COM:8080", "example.com"),
          accept("example.com", "example.com"),
          accept("example.com:", "example.com"),
          accept("example.com:abc", "example.com"),
          accept("example.com:99999", "example.com"),
          accept("[example.com]:80", "example.com"),
          accept("example.com.:443", "example.com"),
          accept(" example.com:80 ", "example.com"),
          accept("example.com :80", "example.com"),
      },
      NormalizeRequestHost);
}

// Brackets come off only together with a port: "[::1]:80" is seen as an address, while "[::1]"
// stays whole and fails on its bracket. ":80" has an empty hostname after the split, whereas blank
// input gets a message of its own.
TEST(NormalizeRequestHost, Refusals) {
  runCases(
      {
          reject("[::1]:80", kLongOrIP),
          reject("::1", kLongOrIP),
          reject("1.2.3.4:80", kLongOrIP),
          reject("[::1]", badChar("'['")),
          reject("[fe80::1%25eth0]:80", badChar("':'")),
          reject("a:b:c", badChar("':'")),
          // Stray brackets keep the text whole, so the bracket itself is reported.
          reject("[a]b:80", badChar("'['")),
          reject("[a]:80]", badChar("'['")),
          reject("a[b:80", badChar("'['")),
          reject("a]b:80", badChar("']'")),
          reject(":80", kEmpty),
          reject("", "host must not be empty"),
          reject(" \t", "host must not be empty"),
      },
      NormalizeRequestHost);
}

// A host already in canonical form (lower case, no port, no final dot) is
// checked as it stands: it must meet the same refusals as any other text.
TEST(NormalizeRequestHost, CanonicalHostsMeetTheHostnameRules) {
  const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(61, 'd');  // 253 bytes
  for (const std::string& host :
       {std::string("example.com"), std::string("a-b.c0"), std::string("0"), std::string("1.2.3.4"),
        std::string("1.2.3"), std::string("256.1.1.1"), std::string("a..b"), std::string(".a"),
        std::string("-a.com"), std::string("a-.com"), std::string(64, 'a') + ".com", longName, longName + "e",
        std::string("-"), std::string(".")}) {
    SCOPED_TRACE(host);
    const auto want = NormalizeHostname(host);
    const auto got = NormalizeRequestHost(host);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().Message(), want.error().Message());
    }
  }
}

// Rows with port 0 and a bad hostname must report the hostname, which fixes the order of the two
// checks.
TEST(NewRoute, ValidatesHostnameThenPort) {
  const auto ok = NewRoute("Example.COM.", 8080);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, (Route{"example.com", 8080}));

  struct Bad {
    std::string hostname;
    std::uint16_t port;
    std::string message;
  };
  for (const Bad& c : std::vector<Bad>{
           {"example.com", 0, "port must be between 1 and 65535"},
           {"", 0, kEmpty},
           {"1.2.3.4", 0, kLongOrIP},
           {"a_b.com", 80, badChar("'_'")},
       }) {
    SCOPED_TRACE(c.hostname);
    const auto got = NewRoute(c.hostname, c.port);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
  const auto max = NewRoute("a.example", 65535);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->Port, 65535);
}

// The hostname plays no part in the target; only the port varies.
TEST(Route, TargetIsTheLoopbackAddress) {
  EXPECT_EQ((Route{"example.com", 8080}).Target(), "127.0.0.1:8080");
  EXPECT_EQ((Route{"example.com", 1}).Target(), "127.0.0.1:1");
}

}  // namespace
