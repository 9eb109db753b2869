#include "internal/platform/http/wire/wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace platform::http::wire {
namespace {

// Exactly the token characters: letters, digits and "!#$%&'*+-.^_`|~";
// every other byte, the high ones included, is not one.
TEST(Wire, TokenCharactersAreExactlyTheSet) {
  const std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  for (int c = 0; c < 256; ++c) {
    const bool want = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      kSpecial.find(static_cast<char>(c)) != std::string_view::npos;
    EXPECT_EQ(IsTokenChar(static_cast<unsigned char>(c)), want) << "byte " << c;
    EXPECT_EQ(IsToken(std::string("a") + static_cast<char>(c) + "b"), want) << "byte " << c;
  }
  EXPECT_FALSE(IsToken(""));
}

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

// Chunk size lines are lower-case hex without leading zeros, up to the
// largest 64-bit size; the last chunk carries only the trailer fields that
// cannot break the framing.
TEST(Wire, ChunkFraming) {
  for (const auto& [n, want] : std::initializer_list<std::pair<std::uint64_t, std::string_view>>{
           {1, "1\r\n"},
           {15, "f\r\n"},
           {16, "10\r\n"},
           {40000, "9c40\r\n"},
           {UINT64_MAX, "ffffffffffffffff\r\n"}}) {
    char line[kChunkSizeLineBytes];
    EXPECT_EQ(std::string_view(line, WriteChunkSizeLine(line, n)), want);
  }
  Header trailer;
  std::string out = "x";
  AppendLastChunk(out, trailer);
  EXPECT_EQ(out, "x0\r\n\r\n");
  trailer.Add("X-A", "1");
  trailer.Add("Bad Name", "x");
  trailer.Add("", "empty name");
  trailer.Add("X-Cr", "a\rb");
  trailer.Add("X-Lf", "a\nb");
  trailer.Add("X-Nul", std::string_view("a\0b", 3));
  trailer.Add("X-B", "");
  out.clear();
  AppendLastChunk(out, trailer);
  EXPECT_EQ(out, "0\r\nX-A: 1\r\nX-B: \r\n\r\n");
}

// The request head: Host first, the caller's framing fields replaced by
// the framing given, an empty body declared for the methods that take one;
// a part that would break the framing is refused and named.
TEST(Wire, WriteRequestHead) {
  Header h;
  h.Add("X-A", "1");
  h.Add("host", "forged");
  h.Add("Content-Length", "99");
  h.Add("transfer-encoding", "gzip");
  struct Case {
    RequestHead r;
    std::string want;
  } cases[] = {
      {{.method = "GET", .target = "/p?q", .host = "a.example", .header = &h},
       "GET /p?q HTTP/1.1\r\nHost: a.example\r\nX-A: 1\r\n\r\n"},
      {{.method = "POST", .target = "/", .host = "a", .header = &h, .acceptGzip = true},
       "POST / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nAccept-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"},
      {{.method = "PUT", .target = "/", .host = "a", .body = true, .contentLength = 5},
       "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n"},
      {{.method = "PATCH", .target = "/", .host = "a", .body = true},
       "PATCH / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  std::string out = "old";
  for (const auto& c : cases) {
    ASSERT_FALSE(WriteRequestHead(out, c.r)) << c.want;
    EXPECT_EQ(out, c.want);
  }
  Header badName;
  badName.Add("Bad Name", "x");
  Header badValue;
  badValue.Add("X-Evil", "a\r\nInjected: 1");
  for (const auto& [r, want] : std::initializer_list<std::pair<RequestHead, std::string_view>>{
           {{.method = "G T", .target = "/", .host = "a"}, "http: invalid method \"G T\""},
           {{.method = "", .target = "/", .host = "a"}, "http: invalid method \"\""},
           {{.method = "GET", .target = "/a b", .host = "a"}, "http: invalid request target \"/a b\""},
           {{.method = "GET", .target = "/\x7f", .host = "a"}, "http: invalid request target \"/\\x7f\""},
           {{.method = "GET", .target = "", .host = "a"}, "http: invalid request target \"\""},
           {{.method = "GET", .target = "/", .host = "a b"}, "http: invalid host \"a b\""},
           {{.method = "GET", .target = "/", .host = "a\nb"}, "http: invalid host \"a\\nb\""},
           {{.method = "GET", .target = "/", .host = "a", .header = &badName},
            "http: invalid header field name \"Bad Name\""},
           {{.method = "GET", .target = "/", .host = "a", .header = &badValue},
            "http: invalid header field value for \"X-Evil\""},
       }) {
    EXPECT_EQ(WriteRequestHead(out, r).Message(), want);
  }
}

// The replies that end a connection, byte for byte; a status without one
// of its own gets 400's.
TEST(Wire, ClosingReplies) {
  auto reply = [](std::string_view status) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(status);
  };
  for (const auto& [status, want] : std::initializer_list<std::pair<int, std::string_view>>{
           {400, "400 Bad Request"},
           {405, "405 Method Not Allowed"},
           {431, "431 Request Header Fields Too Large"},
           {503, "503 Service Unavailable"},
           {500, "400 Bad Request"},
       }) {
    EXPECT_EQ(ClosingReply(status), reply(want));
  }
  EXPECT_EQ(ContinueHead(), "HTTP/1.1 100 Continue\r\n\r\n");
}

// A length is decimal digits and nothing else, up to the largest 64-bit
// value: signs, white space, lists, other bases and one past the top are
// no length at all.
TEST(Wire, ParseLengthTakesDigitsOnly) {
  for (const auto& [text, want] :
       std::initializer_list<std::pair<std::string_view, std::optional<std::uint64_t>>>{
           {"0", 0},
           {"42", 42},
           {"007", 7},
           {"18446744073709551615", UINT64_MAX},
           {"18446744073709551616", std::nullopt},
           {"99999999999999999999", std::nullopt},
           {"9999999999999999999", 9999999999999999999ULL},
           {"0018446744073709551615", UINT64_MAX},
           {"0018446744073709551616", std::nullopt},
           {"", std::nullopt},
           {"+5", std::nullopt},
           {"-5", std::nullopt},
           {" 5", std::nullopt},
           {"5 ", std::nullopt},
           {"5,5", std::nullopt},
           {"0x10", std::nullopt},
           {"1e3", std::nullopt},
       }) {
    EXPECT_EQ(ParseLength(text), want) << text;
  }
}

// A client's address is written as inet_ntop writes it, for every byte
// value in every place.
// The head ends at the first CR LF CR LF, however the bytes are split
// between reads; bare line feeds do not end it; the line count comes with it.
TEST(Wire, HeadEndFoundAcrossReads) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX: \n\n\r\n\r\n";
  const std::string more = head + "GET /next HTTP/1.1\r\n\r\n";
  for (std::size_t split = 0; split < head.size(); ++split) {
    SCOPED_TRACE(split);
    HeadScan scan;
    EXPECT_EQ(HeadEnd(std::string_view(more).substr(0, split), scan), std::string_view::npos);
    EXPECT_EQ(HeadEnd(more, scan), head.size());
    EXPECT_EQ(scan.lines, 6u);
  }
  HeadScan scan;
  EXPECT_EQ(HeadEnd("GET / HTTP/1.1\n\n", scan), std::string_view::npos);
}

TEST(Wire, AppendIPv4WritesTheDottedQuad) {
  for (const auto& [bytes, want] :
       std::initializer_list<std::pair<std::array<unsigned char, 4>, std::string>>{
           {{0, 0, 0, 0}, "0.0.0.0"},
           {{127, 0, 0, 1}, "127.0.0.1"},
           {{192, 0, 2, 10}, "192.0.2.10"},
           {{255, 255, 255, 255}, "255.255.255.255"},
       }) {
    std::string out = "x";
    AppendIPv4(out, bytes);
    EXPECT_EQ(out, "x" + want);
  }
  for (unsigned v = 0; v < 256; ++v) {
    for (std::size_t at = 0; at < 4; ++at) {
      std::array<unsigned char, 4> bytes{10, 20, 30, 40};
      bytes[at] = static_cast<unsigned char>(v);
      char text[INET_ADDRSTRLEN];
      ASSERT_NE(::inet_ntop(AF_INET, bytes.data(), text, sizeof text), nullptr);
      std::string out;
      AppendIPv4(out, bytes);
      EXPECT_EQ(out, text);
    }
  }
}

}  // namespace
}  // namespace platform::http::wire
