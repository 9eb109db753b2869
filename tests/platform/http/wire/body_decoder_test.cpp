#include "internal/platform/http/wire/body_decoder.hpp"

#include <string>

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using Fault = BodyDecoder::Fault;

struct Decoded {
  std::string body;
  std::string rest;  // input left after the body
  Fault fault = Fault::kNone;
  bool done = false;
};

// How decodeAll takes the body bytes: copied out (Decode), or lent where
// they lie in the input (DecodeInPlace), one run a call.
enum class Take { kCopy, kInPlace };
constexpr Take kTakes[] = {Take::kCopy, Take::kInPlace};

// Feeds the input in pieces of `piece` bytes, reading into a small buffer
// (or lending at most as many bytes), the way a connection does.
Decoded decodeAll(BodyDecoder d, std::string_view in, std::size_t piece = 1 << 20, Take take = Take::kCopy) {
  Decoded out;
  char buf[7];
  std::size_t pos = 0;
  while (pos < in.size() && !d.Done() && d.Failure() == Fault::kNone) {
    auto chunk = in.substr(pos, std::min(piece, in.size() - pos));
    std::size_t used = 0;
    std::size_t produced = 0;
    if (take == Take::kCopy) {
      auto s = d.Decode(chunk, buf);
      out.body.append(buf, s.produced);
      used = s.used;
      produced = s.produced;
    } else {
      auto s = d.DecodeInPlace(chunk, sizeof buf);
      // The run lies in the input, and the decode stopped right after it.
      EXPECT_LE(s.data.size(), sizeof buf);
      if (!s.data.empty()) {
        EXPECT_EQ(s.data.data() + s.data.size(), chunk.data() + s.used);
      }
      out.body.append(s.data.data(), s.data.size());
      used = s.used;
      produced = s.data.size();
    }
    pos += used;
    if (used == 0 && produced == 0) {
      break;
    }
  }
  out.rest = in.substr(pos);
  out.fault = d.Failure();
  out.done = d.Done();
  return out;
}

TEST(BodyDecoder, WellFormedChunkedBodiesInAnyPieces) {
  struct Case {
    std::string_view in;
    std::string_view body;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nNEXT", "hello world"},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"0005\r\nhello\r\n000\r\n\r\n", "hello"},
      {"5;a=b;c\r\nhello\r\n0;last\r\n\r\n", "hello"},
      {"5 ; a = b\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5;q=\"x; \\\"y\\\"\"\r\nhello\r\n0\r\n\r\n", "hello"},
      {"0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    for (Take take : kTakes) {
      for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
        auto got = decodeAll(BodyDecoder::Chunked(1024), c.in, piece, take);
        EXPECT_EQ(got.fault, Fault::kNone) << c.in;
        EXPECT_TRUE(got.done) << c.in;
        EXPECT_EQ(got.body, c.body) << c.in;
        EXPECT_EQ(got.rest, c.in.ends_with("NEXT") ? "NEXT" : "") << c.in;
      }
    }
  }
}

TEST(BodyDecoder, TrailerFieldsAreCollected) {
  auto d = BodyDecoder::Chunked(1024);
  std::string_view in = "3\r\nabc\r\n0\r\nX-Sum:  12 \r\nX-Other:v\r\n\r\n";
  char buf[16];
  auto s = d.Decode(in, buf);
  ASSERT_TRUE(d.Done());
  EXPECT_EQ(s.used, in.size());
  ASSERT_NE(d.Trailer().Get("X-Sum"), nullptr);
  EXPECT_EQ(*d.Trailer().Get("X-Sum"), "12");
  EXPECT_EQ(*d.Trailer().Get("x-other"), "v");
}

TEST(BodyDecoder, MalformedChunkedBodiesAreFaults) {
  std::string_view cases[] = {
      ";\r\n",                                                      // no size
      "5;\r\nhello\r\n0\r\n\r\n",                                   // bare ';'
      "5;a b\r\nhello\r\n0\r\n\r\n",                                // white space inside the extension
      "5;a=\"x\r\nhello\r\n0\r\n\r\n",                              // unterminated quoted string
      "5;a=\"\\\rx\"\r\nhello\r\n0\r\n\r\n",                        // escaped CR in a quoted string
      "5;a=\"\\\nx\"\r\nhello\r\n0\r\n\r\n",                        // escaped LF in a quoted string
      std::string_view("5;a=\"\\\0x\"\r\nhello\r\n0\r\n\r\n", 23),  // escaped NUL in a quoted string
      "5;a=\"\\\x7fx\"\r\nhello\r\n0\r\n\r\n",                      // escaped DEL in a quoted string
      "5;@\r\nhello\r\n0\r\n\r\n",                                  // not a token
      "5;a=\r\nhello\r\n0\r\n\r\n",                                 // '=' without a value
      "0x5\r\nhello\r\n0\r\n\r\n",                                  // prefix
      "+5\r\nhello\r\n0\r\n\r\n",                                   // sign
      "-5\r\nhello\r\n0\r\n\r\n",                                   // negative
      "5_0\r\nhello\r\n0\r\n\r\n",                                  // separator in the number
      " 5\r\nhello\r\n0\r\n\r\n",                                   // white space before the size
      "5 \r\nhello\r\n0\r\n\r\n",                                   // white space after the size
      "5\nhello\r\n0\r\n\r\n",                                      // bare LF ends the line
      "5\rhello\r\n0\r\n\r\n",                                      // bare CR ends the line
      "5\r\nhelloXX\r\n0\r\n\r\n",                                  // more data than the size
      "5\r\nhello0\r\n\r\n",                                        // no CRLF after the data
      "5\r\nhello\n0\r\n\r\n",                                      // bare LF after the data
      "10000000000000000\r\n",                                      // past 64 bits
      "0\r\nX-A: b\n\r\n",                                          // trailer line ended by a bare LF
      "0\r\n\n",                                                    // trailer section ended by a bare LF
      "0\r\nX-A: b\r\n c\r\n\r\n",                                  // folded trailer line
      "0\r\nno colon\r\n\r\n",                                      // not a field
      "0\r\n: empty name\r\n\r\n",                                  // empty field name
      "0\r\nBad Name: v\r\n\r\n",                                   // space in the name
      std::string_view("0\r\nX-A: a\0b\r\n\r\n", 15),               // NUL in a value
  };
  for (auto in : cases) {
    for (Take take : kTakes) {
      for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
        auto got = decodeAll(BodyDecoder::Chunked(1024), in, piece, take);
        EXPECT_EQ(got.fault, Fault::kMalformed) << testing::PrintToString(in);
        EXPECT_FALSE(got.done) << testing::PrintToString(in);
      }
    }
  }
}

TEST(BodyDecoder, ChunkLineAndTrailerAreBounded) {
  // A chunk line that never ends fails once it passes the limit, however it
  // arrives, without the caller holding any of it.
  std::string line = "1;" + std::string(BodyDecoder::kMaxChunkLine, 'a');
  auto got = decodeAll(BodyDecoder::Chunked(1024), line, 100);
  EXPECT_EQ(got.fault, Fault::kChunkLineTooLong);
  EXPECT_EQ(got.rest.size(), 1u);  // stopped at the first byte past the limit

  std::string atLimit = "1;" + std::string(BodyDecoder::kMaxChunkLine - 4, 'a') + "\r\nx\r\n0\r\n\r\n";
  EXPECT_TRUE(decodeAll(BodyDecoder::Chunked(1024), atLimit).done);

  std::string trailer = "0\r\nX-A: " + std::string(200, 'v') + "\r\n\r\n";
  EXPECT_EQ(decodeAll(BodyDecoder::Chunked(100), trailer, 10).fault, Fault::kTrailerTooLarge);
  EXPECT_TRUE(decodeAll(BodyDecoder::Chunked(trailer.size() - 3), trailer).done);
}

TEST(BodyDecoder, DeclaredLengthStopsAtTheEnd) {
  for (Take take : kTakes) {
    for (std::size_t piece : {std::size_t{4}, std::size_t{1} << 20}) {
      auto got = decodeAll(BodyDecoder::Length(11), "hello worldGET / HTTP/1.1", piece, take);
      EXPECT_TRUE(got.done);
      EXPECT_EQ(got.body, "hello world");
      EXPECT_EQ(got.rest, "GET / HTTP/1.1");
    }
  }
  EXPECT_TRUE(BodyDecoder::Length(0).Done());
}

TEST(BodyDecoder, ACopyChecksWithoutDisturbingTheOriginal) {
  auto d = BodyDecoder::Chunked(1024);
  auto check = d;
  std::string_view in = "5\r\nhel";
  EXPECT_EQ(check.Skip(in), in.size());
  EXPECT_EQ(check.Failure(), Fault::kNone);
  auto bad = d;
  bad.Skip("5\r\nhelloX");
  EXPECT_EQ(bad.Failure(), Fault::kMalformed);
  EXPECT_EQ(decodeAll(d, "5\r\nhello\r\n0\r\n\r\n").body, "hello");
}

}  // namespace
}  // namespace platform::http
