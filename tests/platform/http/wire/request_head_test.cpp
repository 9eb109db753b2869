/*
 * Checks the request head parser by its results: what it reads from good heads, which fault it
 * gives for bad ones, where the size limit falls, and that its views point into the caller's
 * bytes. In the table tests parseWhole feeds a row's bytes in one piece, outcomeOf copies the
 * result into an Outcome, and the test checks that against the row. The same Outcome then serves
 * expectSameInAnyPieces as the yardstick for the bytes split up or read in place, except for very
 * long input. A parser is Reset before each head it reads.
 */
#include "internal/platform/http/wire/request_head.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace platform::http {
namespace {

using Fault = RequestHeadParser::Fault;
using Phase = RequestHeadParser::Phase;
using Kind = BodyFraming::Kind;
using Fields = std::vector<std::pair<std::string, std::string>>;

// 1,052,672 bytes, far above the longest head here, the 102,418 bytes around the 100 KiB target,
// so only the test that passes limits of its own meets kTooLarge.
constexpr std::size_t kLimit = (1 << 20) + 4096;

// Everything a parse tells, to compare parses of the same bytes fed in
// different pieces.
struct Outcome {
  Phase phase{};
  Fault fault = Fault::kNone;
  std::size_t used = 0;  // input bytes taken
  std::string method;
  std::string target;
  // Both digits as one number: 11 for HTTP/1.1, 10 for HTTP/1.0.
  int version = 0;
  Fields fields;
  Kind framing = Kind::kNone;
  std::uint64_t length = 0;
  bool keepAlive = false;
  std::string bytes;
  // Compares every member, so a member added here takes part at once, but it tells nothing until
  // outcomeOf fills it.
  bool operator==(const Outcome&) const = default;
};

// Lets a failed EXPECT_EQ print both sides in words. keepAlive and bytes are left out, so two
// outcomes that differ only there print alike.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "phase " << int(o.phase) << " fault '" << HeadParser::Describe(o.fault) << "' used " << o.used << " "
     << o.method << " " << o.target << " " << o.version << " fields";
  for (const auto& [n, v] : o.fields) {
    os << " [" << n << ": " << v << "]";
  }
  return os << " framing " << int(o.framing) << "/" << o.length;
}

// Copies what the head's views show into strings: parseWhole's parser is gone when its Outcome is
// compared, and a reused parser is Reset for the next run.
Outcome outcomeOf(const RequestHeadParser& p, std::size_t used) {
  Outcome o;
  o.phase = p.State();
  o.fault = p.Failure();
  o.used = o.phase == Phase::kFailed ? 0 : used;  // what a failed parse took is of no use
  // The head is read only once it is complete. A parse that failed or waits for more keeps the
  // defaults and is compared by phase, fault and used alone.
  if (p.Done()) {
    const ParsedRequestHead& h = p.Head();
    o.method = h.Method();
    o.target = h.Target();
    o.version = h.version;
    for (std::size_t i = 0; i < h.size(); ++i) {
      o.fields.emplace_back(h[i].name, h[i].value);
    }
    o.framing = h.framing.kind;
    o.length = h.framing.length;
    o.keepAlive = h.keepAlive;
    o.bytes = h.Bytes();
  }
  return o;
}

// Feeds the pieces one after another until the parser stops taking bytes.
Outcome feed(RequestHeadParser& p, const std::vector<std::string_view>& pieces) {
  std::size_t used = 0;
  for (std::string_view piece : pieces) {
    const std::size_t n = p.Feed(piece);
    EXPECT_LE(n, piece.size());
    used += n;
    // A short count is right only for a parser that is done or has failed. When a head ends
    // exactly with its piece the loop goes on, the next piece is offered, none of it is taken, and
    // used stays as it was.
    if (n < piece.size()) {
      EXPECT_TRUE(p.State() == Phase::kDone || p.State() == Phase::kFailed) << "stopped early";
      break;
    }
  }
  return outcomeOf(p, used);
}

// Gives the yardstick for the other ways to read the same bytes: a fresh parser, one piece,
// nothing left over from an earlier head.
Outcome parseWhole(std::string_view in, std::size_t limit = kLimit) {
  RequestHeadParser p(limit);
  p.Reset();
  return feed(p, {in});
}

// The same bytes split in two at every byte, byte by byte and in random
// pieces parse as they do whole; read in place, also again over the same
// bytes once more of them came (as the server reads a head that took more
// than one read), they parse as fed. One parser for all, as a thread reuses
// its parser.
void expectSameInAnyPieces(std::string_view in, const Outcome& whole, std::size_t limit = kLimit) {
  RequestHeadParser p(limit);
  // The yardstick came from a fresh parser, so anything Reset leaves behind from the run before
  // shows up here as a difference.
  auto again = [&](const std::vector<std::string_view>& pieces, std::string_view how) {
    p.Reset();
    EXPECT_EQ(feed(p, pieces), whole) << how << " of: " << in.substr(0, 200);
  };
  for (const auto& cut : testsupport::CutsOf(in, 10)) {
    again(cut.pieces, cut.how);
  }
  // The first read gets nothing at cut 0 and the whole input at the last cut, where the second
  // read goes over a head already read to its end. Each round takes a new copy because joining a
  // folded value writes into it: after "X-F: a\r\n b\r\n" has been read, those bytes hold "a b",
  // and the second read has to find the same value in them.
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    std::string grown(in);
    p.Reset();
    // What this read returns does not matter; it is there for the changes it makes in the buffer.
    p.ReadInPlace(std::span<char>(grown.data(), cut));
    p.Reset();
    // outcomeOf takes the parser by reference and looks at it only in its body, so it sees the
    // state after ReadInPlace has run.
    Outcome o = outcomeOf(p, p.ReadInPlace(grown));
    if (p.Done()) {
      // The head starts at the caller's first byte, which shows that the parser did not move it to
      // a buffer of its own.
      EXPECT_EQ(p.Head().Bytes().data(), grown.data()) << "read in place";
    }
    Outcome want = whole;
    // A folded field's lines read in place are joined where they lie.
    o.bytes.clear();
    want.bytes.clear();
    EXPECT_EQ(o, want) << "in place after the first " << cut << " bytes of: " << in.substr(0, 200);
  }
}

// Serves two tests: followed by another request, and cut short at each of its bytes. It names no
// length and no coding, so it has no body.
const std::string kBrowserHead =
    "GET /api/v1/items?page=2&sort=name HTTP/1.1\r\n"
    "Host: app.example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

TEST(RequestHead, WellFormedHeadsInAnyPieces) {
  // Rows are filled by position and may stop early. One that sets a later member has to spell out
  // those before it, as the HTTP/1.0 rows write kNone and 0 to reach keepAlive and version.
  struct Case {
    std::string name;
    std::string in;  // the head, and what may follow it
    std::string method;
    std::string target;
    Fields fields = {};
    Kind framing = Kind::kNone;
    std::uint64_t length = 0;
    bool keepAlive = true;
    int version = 11;
  };
  // Makes a head of 102,418 bytes: 4 for the method and its space, 102,401 for the target, 13 for
  // the version and the line ends.
  const std::string longTarget = "/" + std::string(100 * 1024, 'a');
  // Several rows set neighbouring rules against each other. "5 ,5" and a second field with 5 agree
  // and give one length, 5. The names one byte off carry values that would fail the head if they
  // were taken for the real fields: x is no length, and gzip alone is a refused coding.
  const Case cases[] = {
      {"a browser's head, a pipelined request after it",
       kBrowserHead + "GET / HTTP/1.1\r\n",
       "GET",
       "/api/v1/items?page=2&sort=name",
       {{"Host", "app.example.test"},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Connection", "keep-alive"}}},
      {"a length, the body after the head",
       "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
       "POST",
       "/up",
       {{"Host", "a"}, {"Content-Length", "5"}},
       Kind::kLength,
       5},
      {"equal lengths, in a list and twice",
       "POST / HTTP/1.1\r\nContent-Length: 5 ,5\r\ncontent-length: 5\r\n\r\n",
       "POST",
       "/",
       {{"Content-Length", "5 ,5"}, {"content-length", "5"}},
       Kind::kLength,
       5},
      {"the framing fields' names in any case, and names one byte off them that are none",
       "POST / HTTP/1.1\r\nCONTENT-length: 5\r\nContent-Lengtz: x\r\nTransfer-Encodinf: gzip\r\n"
       "Proxy_Connection: close\r\nconnectioN: close\r\n\r\n",
       "POST",
       "/",
       {{"CONTENT-length", "5"},
        {"Content-Lengtz", "x"},
        {"Transfer-Encodinf", "gzip"},
        {"Proxy_Connection", "close"},
        {"connectioN", "close"}},
       Kind::kLength,
       5,
       false},
      {"chunked in any case, with white space and empty elements",
       "POST / HTTP/1.1\r\nTransfer-Encoding: , Chunked\t\r\n\r\n5\r\n",
       "POST",
       "/",
       {{"Transfer-Encoding", ", Chunked"}},
       Kind::kChunked},
      {"chunked through a fold",
       "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n",
       "POST",
       "/",
       {{"Transfer-Encoding", "chunked"}},
       Kind::kChunked},
      {"folded lines join with one space",
       "GET / HTTP/1.1\r\nX-F: a \r\n  b \r\n\tc\r\nX-G: d\r\n\r\n",
       "GET",
       "/",
       {{"X-F", "a b c"}, {"X-G", "d"}}},
      {"HTTP/1.0 closes unless kept alive",
       "GET / HTTP/1.0\r\n\r\n",
       "GET",
       "/",
       {},
       Kind::kNone,
       0,
       false,
       10},
      {"HTTP/1.0 kept alive",
       "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "GET",
       "/",
       {{"Connection", "Keep-Alive"}},
       Kind::kNone,
       0,
       true,
       10},
      {"close among other options",
       "GET / HTTP/1.1\r\nConnection: upgrade, , CLOSE\r\n\r\n",
       "GET",
       "/",
       {{"Connection", "upgrade, , CLOSE"}},
       Kind::kNone,
       0,
       false},
      {"any token is a method; the target's bytes from 0x80 and its punctuation",
       "M-SEARCH! http://h.example/\xc3\xa9?a=\"b\"#f HTTP/1.1\r\n\r\n", "M-SEARCH!",
       "http://h.example/\xc3\xa9?a=\"b\"#f"},
      {"an asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*"},
      {"an authority form", "CONNECT h.example:443 HTTP/1.1\r\n\r\n", "CONNECT", "h.example:443"},
      {"white space around values, empty values, names keep their case",
       "GET / HTTP/1.1\r\nx-LoWeR:  \t v  \t\r\nX-E:\r\nX-Token!#$%&'*+-.^_`|~: 1\r\n\r\n",
       "GET",
       "/",
       {{"x-LoWeR", "v"}, {"X-E", ""}, {"X-Token!#$%&'*+-.^_`|~", "1"}}},
      {"a target of 100 KiB", "GET " + longTarget + " HTTP/1.1\r\n\r\n", "GET", longTarget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = parseWhole(c.in);
    ASSERT_EQ(whole.phase, Phase::kDone) << whole;
    // The first blank line ends the head, and nothing after it may be taken. With the body "hello"
    // the input has 54 bytes, the blank line's end is at 49, and used has to be 49.
    const std::size_t head = c.in.find("\r\n\r\n") + 4;
    EXPECT_EQ(whole.used, head);
    EXPECT_EQ(whole.method, c.method);
    EXPECT_EQ(whole.target, c.target);
    EXPECT_EQ(whole.version, c.version);
    EXPECT_EQ(whole.fields, c.fields);
    EXPECT_EQ(whole.framing, c.framing);
    EXPECT_EQ(whole.length, c.length);
    EXPECT_EQ(whole.keepAlive, c.keepAlive);
    // Holds for folded fields too: the joined value is shorter than its lines were, yet the head
    // keeps its size.
    EXPECT_EQ(whole.bytes.size(), head);
    // The in-place loop copies and parses the input once for each of its bytes, so its cost grows
    // with the square of the size; for the 100 KiB target that would be some ten thousand million
    // bytes.
    if (c.in.size() < 4096) {
      expectSameInAnyPieces(c.in, whole);
    }
  }
}

TEST(RequestHead, MalformedHeadsAreRefusedInAnyPieces) {
  struct Case {
    std::string in;
    Fault fault;
  };
  const std::string ok = "GET / HTTP/1.1\r\n";
  const std::string post = "POST / HTTP/1.1\r\n";
  // Input with a zero byte is built with its size, 21 for the target row. Without it the string
  // would end at that byte, and "GET /a" would wait for more instead of failing. The rows also fix
  // which fault wins: HTTP/1.2 has the right shape and gives kVersion, HTTP/11 has not and gives
  // kRequestLine. A length that is no number or does not fit gives kContentLength, while 5 and 6
  // together give kContentLengths. The folded value of 1 + 1 + 4095 bytes is one over the 4096
  // that may be joined.
  const Case cases[] = {
      // The request line.
      {"GET / HTTP/1.2\r\n\r\n", Fault::kVersion},
      {"GET / HTTP/2.0\r\n\r\n", Fault::kVersion},
      {"GET / HTTP/0.9\r\n\r\n", Fault::kVersion},
      {"GET / http/1.1\r\n\r\n", Fault::kRequestLine},
      {"GET / HTTP/11\r\n\r\n", Fault::kRequestLine},
      {"GET / HTTP/1.1 \r\n\r\n", Fault::kRequestLine},
      {"GET  / HTTP/1.1\r\n\r\n", Fault::kRequestLine},
      {"GET /  HTTP/1.1\r\n\r\n", Fault::kRequestLine},
      {"GET\t/ HTTP/1.1\r\n\r\n", Fault::kRequestLine},
      {"GET /\tHTTP/1.1\r\n\r\n", Fault::kRequestLine},
      {"GET /a b HTTP/1.1\r\n\r\n", Fault::kRequestLine},
      {"GET / \r\n\r\n", Fault::kRequestLine},
      {"GET /\r\n\r\n", Fault::kRequestLine},
      {" GET / HTTP/1.1\r\n\r\n", Fault::kRequestLine},
      {"\r\nGET / HTTP/1.1\r\n\r\n", Fault::kRequestLine},
      {"G(T / HTTP/1.1\r\n\r\n", Fault::kRequestLine},
      {std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), Fault::kRequestLine},
      {"GET /a\x7f HTTP/1.1\r\n\r\n", Fault::kRequestLine},
      {"GET / HTTP/1.1\n\r\n", Fault::kLineEnding},
      {"GET / HTTP/1.1\rX: 1\r\n\r\n", Fault::kLineEnding},
      // Line endings.
      {ok + "Host: a\nX-B: 2\r\n\r\n", Fault::kLineEnding},
      {ok + "X-A: 1\r\n\n", Fault::kLineEnding},
      {ok + "X-A: 1\rX-B: 2\r\n\r\n", Fault::kLineEnding},
      {ok + "\rX-A: 1\r\n\r\n", Fault::kLineEnding},
      // Field names and values.
      {ok + " Host: a\r\n\r\n", Fault::kFieldName},
      {ok + "Host : a\r\n\r\n", Fault::kFieldName},
      {ok + "X-A\t: 1\r\n\r\n", Fault::kFieldName},
      {ok + "X-A 1\r\n\r\n", Fault::kFieldName},
      {ok + std::string("X-\0A: 1\r\n\r\n", 11), Fault::kFieldName},
      {ok + std::string("X-A: 1\0 2\r\n\r\n", 13), Fault::kFieldValue},
      {ok + "X-A: 1\x01\r\n\r\n", Fault::kFieldValue},
      {ok + "X-A: 1\x7f\r\n\r\n", Fault::kFieldValue},
      {ok + "X-F: a\r\n " + std::string(4095, 'b') + "\r\n\r\n", Fault::kFoldedTooLong},
      {ok + "Connection: close keep-alive\r\n\r\n", Fault::kConnection},
      // Lengths.
      {post + "Content-Length: +5\r\n\r\n", Fault::kContentLength},
      {post + "Content-Length: 0x5\r\n\r\n", Fault::kContentLength},
      {post + "Content-Length: 99999999999999999999999\r\n\r\n", Fault::kContentLength},
      {post + "Content-Length: 5\r\n 6\r\n\r\n", Fault::kContentLength},
      {post + "Content-Length: 5, 6\r\n\r\n", Fault::kContentLengths},
      {post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", Fault::kContentLengths},
      // Codings: only chunked alone frames a request's body.
      {post + "Transfer-Encoding: gzip\r\n\r\n", Fault::kTransferEncoding},
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", Fault::kTransferEncoding},
      {post + "Transfer-Encoding: chunked, gzip\r\n\r\n", Fault::kTransferEncoding},
      {post + "Transfer-Encoding: chunked, chunked\r\n\r\n", Fault::kTransferEncoding},
      {post + "Transfer-Encoding: xchunked\r\n\r\n", Fault::kTransferEncoding},
      {post + "Transfer-Encoding: \r\n\r\n", Fault::kTransferEncoding},
      {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", Fault::kTransferEncoding},
      {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", Fault::kTransferEncoding},
      {post + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n", Fault::kTransferEncoding},
      {post + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n", Fault::kLengthAndCoding},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n", Fault::kLengthAndCoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 120));
    const Outcome whole = parseWhole(c.in);
    ASSERT_EQ(whole.phase, Phase::kFailed) << whole;
    EXPECT_EQ(whole.fault, c.fault) << HeadParser::Describe(whole.fault);
    // The fault has to be the same wherever the input is split, also when the bad byte is the
    // first or last of a piece.
    expectSameInAnyPieces(c.in, whole);
  }
}

// The limit counts the whole head, request line and blank line included,
// however it arrives; a head that never ends is refused once it fills the
// limit, a cut one waits for more.
TEST(RequestHead, LimitCountsTheWholeHead) {
  const std::string head = "GET /" + std::string(100, 'a') + " HTTP/1.1\r\nX-A: 1\r\n\r\n";
  struct Case {
    std::string name;
    std::string in;
    std::size_t limit;
    Phase phase;
  };
  // The head has 126 bytes. With a limit of 126 it is done although three more bytes follow, since
  // those are not counted; with 125 it fails. The endless lines have 205 and 221 bytes against a
  // limit of 64.
  const Case cases[] = {
      {"at the limit", head + "GET", head.size(), Phase::kDone},
      {"one byte over", head, head.size() - 1, Phase::kFailed},
      {"a request line that never ends", "GET /" + std::string(200, 'a'), 64, Phase::kFailed},
      {"a field line that never ends", "GET / HTTP/1.1\r\nX-A: " + std::string(200, 'a'), 64, Phase::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = parseWhole(c.in, c.limit);
    EXPECT_EQ(whole.phase, c.phase) << whole;
    if (c.phase == Phase::kFailed) {
      EXPECT_EQ(whole.fault, Fault::kTooLarge) << whole;
    }
    expectSameInAnyPieces(c.in, whole, c.limit);
  }
  // Stops one byte short of the full head, which would be done. At cut 0 the parser gets one empty
  // piece and still waits for its start line.
  for (std::size_t cut = 0; cut < kBrowserHead.size(); ++cut) {
    const Outcome part = parseWhole(kBrowserHead.substr(0, cut));
    EXPECT_TRUE(part.phase == Phase::kStartLine || part.phase == Phase::kFields)
        << "cut at " << cut << ": " << part;
    // A waiting parser has taken all it was given, so the next Feed goes on with new bytes only.
    EXPECT_EQ(part.used, cut);
  }
}

// The index and the request line point into the bytes as they came.
TEST(RequestHead, ViewsPointIntoTheBytes) {
  // Not const, because ReadInPlace joins the folded X-F value inside this string.
  std::string in = "PUT /p?q HTTP/1.1\r\nHost: a\r\nX-F: b\r\n c\r\n\r\nbody";
  RequestHeadParser p(kLimit);
  p.Reset();
  const std::size_t n = p.ReadInPlace(in);
  ASSERT_TRUE(p.Done());
  const ParsedRequestHead& h = p.Head();
  // The four bytes of "body" stay with the caller.
  EXPECT_EQ(n, in.size() - 4);
  EXPECT_EQ(h.Bytes().data(), in.data());
  EXPECT_EQ(h.Method().data(), in.data());
  // "PUT" and its space take the first four bytes.
  EXPECT_EQ(h.Target().data(), in.data() + 4);
  ASSERT_EQ(h.size(), 2U);
  // The lookup ignores case: the field came as "Host".
  EXPECT_EQ(h.Get("host").value_or("?"), "a");
  EXPECT_EQ(h[1].value, "b c");
  // valueAt counts from the head's first byte, which here is also the string's. It is taken from
  // the index and not written as a number, so the test does not say where among the folded bytes
  // the joined value lies.
  EXPECT_EQ(h[1].value.data(), in.data() + h.Index()[1].valueAt);
  EXPECT_TRUE(h.Index()[1].folded);
}

}  // namespace
}  // namespace platform::http
