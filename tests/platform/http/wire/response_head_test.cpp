/*
 * Checks the response head parser: the status, reason, fields and body framing it reads, the fault
 * it gives for bad input, its size limit, its reuse for head after head, and the index into its
 * bytes. In the table tests a row's bytes are parsed whole, turned into an Outcome by outcomeOf
 * and checked against the row. That Outcome is then what expectSameInAnyPieces demands of the same
 * bytes in other pieces or read in place. Each head needs a Reset first, which also tells the
 * parser whether the response answers a HEAD request.
 */
#include "internal/platform/http/wire/response_head.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace platform::http {
namespace {

using Fault = ResponseHeadParser::Fault;
using Kind = BodyFraming::Kind;
using Fields = std::vector<std::pair<std::string, std::string>>;

// 10,485,760 bytes, so the heads of some ten thousand bytes in the tables stay far below it, and
// only the tests with limits of their own meet kTooLarge.
constexpr std::size_t kLimit = 10 << 20;

// Everything a parse tells, to compare parses of the same bytes fed in
// different pieces.
struct Outcome {
  ResponseHeadParser::Phase phase{};
  Fault fault = Fault::kNone;
  std::size_t used = 0;  // input bytes taken
  // Both digits as one number: 11 for HTTP/1.1, 10 for HTTP/1.0.
  int version = 0;
  int status = 0;
  std::string reason;
  Fields fields;
  Kind framing = Kind::kNone;
  std::uint64_t length = 0;
  // The length the head declares is kept apart from the one that frames the body. An answer to
  // HEAD with Content-Length: 100 has framing kNone and length 0, since no body follows.
  bool hasContentLength = false;
  std::uint64_t contentLength = 0;
  bool keepAlive = false;
  std::string bytes;
  // Compares every member, so a new one counts at once, but outcomeOf has to fill it.
  bool operator==(const Outcome&) const = default;
};

// Prints what tells most outcomes apart. Version, reason, the declared length, keepAlive and bytes
// are left out, so outcomes that differ only in those print alike.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "phase " << int(o.phase) << " fault '" << ResponseHeadParser::Describe(o.fault) << "' used " << o.used
     << " status " << o.status << " fields";
  for (const auto& [n, v] : o.fields) {
    os << " [" << n << ": " << v << "]";
  }
  return os << " framing " << int(o.framing) << "/" << o.length;
}

// What the parser made of its input, used bytes taken from it.
Outcome outcomeOf(const ResponseHeadParser& p, std::size_t used) {
  Outcome o;
  o.phase = p.State();
  o.fault = p.Failure();
  o.used = o.phase == ResponseHeadParser::Phase::kFailed ? 0 : used;  // what a failed parse took is of no use
  // Only a reference so far; its members are read after Done. A failed or waiting parse therefore
  // compares by phase, fault and used, with the rest at the defaults.
  const ResponseHead& h = p.Head();
  if (p.Done()) {
    o.version = h.version;
    o.status = h.status;
    o.reason = h.Reason();
    for (std::size_t i = 0; i < h.size(); ++i) {
      // Copies name and value, since the parser may be Reset or gone before the Outcome is
      // compared.
      o.fields.emplace_back(h[i].name, h[i].value);
    }
    o.framing = h.framing.kind;
    o.length = h.framing.length;
    o.hasContentLength = h.hasContentLength;
    o.contentLength = h.contentLength;
    o.keepAlive = h.keepAlive;
    o.bytes = h.Bytes();
  }
  return o;
}

// Feeds the pieces one after another, as reads would bring them, until the
// parser stops taking bytes.
Outcome feed(ResponseHeadParser& p, const std::vector<std::string_view>& pieces) {
  std::size_t used = 0;
  for (std::string_view piece : pieces) {
    const std::size_t n = p.Feed(piece);
    EXPECT_LE(n, piece.size());
    used += n;
    if (n < piece.size()) {
      // A parser still among the fields has to take the whole piece, as it cannot know yet that
      // any of it lies beyond the head. One that is done or has failed may leave a rest, and the
      // loop ends there.
      EXPECT_NE(p.State(), ResponseHeadParser::Phase::kFields) << "stopped early while reading fields";
      break;
    }
  }
  return outcomeOf(p, used);
}

// headRequest comes before limit, so a caller with a limit of its own has to give both.
Outcome parseWhole(std::string_view in, bool headRequest = false, std::size_t limit = kLimit) {
  ResponseHeadParser p(limit);
  p.Reset(headRequest);
  return feed(p, {in});
}

// The same bytes in every split into two pieces, byte by byte, and in random
// pieces must parse as they do whole; the parser is reused between runs, as
// a connection reuses it.
void expectSameInAnyPieces(std::string_view in, const Outcome& whole, bool headRequest = false,
                           std::size_t limit = kLimit) {
  ResponseHeadParser p(limit);
  // One parser runs through all the pieces, so whatever a Reset fails to clear shows as a
  // difference from whole, which a fresh parser made.
  auto again = [&](const std::vector<std::string_view>& pieces, std::string_view how) {
    p.Reset(headRequest);
    EXPECT_EQ(feed(p, pieces), whole) << how << " of: " << in;
  };
  for (const auto& cut : testsupport::CutsOf(in, 20)) {
    again(cut.pieces, cut.how);
  }
  // Read in place from the front of the caller's bytes, as they grow.
  for (std::size_t cut : {in.size() / 3, in.size() / 2, in.size()}) {
    p.Reset(headRequest);
    std::string part(in.substr(0, cut));
    const Outcome fed = parseWhole(part, headRequest, limit);  // before a folded value is joined in part
    const Outcome o = outcomeOf(p, p.ReadInPlace(part));
    if (p.Done()) {
      // The head begins at the caller's own first byte, so it was not copied elsewhere.
      EXPECT_EQ(p.Head().Bytes().data(), part.data()) << "read in place";
    }
    EXPECT_EQ(o, fed) << "in place, the first " << cut << " bytes of: " << in.substr(0, 200);
  }
  // Read in place again over the same bytes once more of them have come, as
  // a caller does that keeps a head together until it is whole: what the
  // first read joined in them reads as it did (the bytes of a folded field
  // need not be those fed).
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    std::string grown(in);
    p.Reset(headRequest);
    p.ReadInPlace(std::span<char>(grown.data(), cut));
    p.Reset(headRequest);
    // The parser goes to outcomeOf by reference and is looked at only after ReadInPlace has
    // returned.
    Outcome o = outcomeOf(p, p.ReadInPlace(grown));
    Outcome want = whole;
    // used, the fields and the framing still have to match; only the raw bytes are taken out of
    // the comparison.
    o.bytes.clear();
    want.bytes.clear();
    EXPECT_EQ(o, want) << "in place after the first " << cut << " bytes of: " << in.substr(0, 200);
  }
}

// Declares four bytes, which the table below adds as "body". The test of cut heads uses it without
// them.
const std::string kNginxHead =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx/1.22.1\r\n"
    "Date: Sat, 02 Jan 2027 12:00:00 GMT\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: 4\r\n"
    "Last-Modified: Sat, 02 Jan 2027 11:59:00 GMT\r\n"
    "Connection: keep-alive\r\n"
    "ETag: \"6771a0f4-64\"\r\n"
    "Accept-Ranges: bytes\r\n"
    "\r\n";

TEST(ResponseHead, WellFormedHeadsInAnyPieces) {
  // Rows are filled by position. headRequest stands before version, so the HTTP/1.0 rows write
  // false to reach the 10.
  struct Case {
    std::string name;
    std::string in;  // the head, and what may follow it
    int status;
    std::string reason;
    Fields fields;
    Kind framing;
    std::uint64_t length;
    bool keepAlive;
    bool headRequest = false;
    int version = 11;
  };
  // Above the 4096 bytes that bound a joined value. It is accepted because nothing has to be
  // joined: it stands on one line, or the part before it is empty.
  const std::string big(5000, 'v');
  // The largest value that may be joined: the line end and the space after it become one space,
  // and 2047 + 1 + 2048 makes 4096.
  const std::string fold4096 = std::string(2047, 'a') + "\r\n " + std::string(2048, 'b');
  // The rows show how framing is chosen. Heads with status 1xx, 204 or 304 and answers to HEAD
  // have no body, whatever they declare, and keep the connection. Otherwise chunked or a length
  // frames the body. With neither, the body runs until the close, so keepAlive is false even for
  // HTTP/1.1. Empty elements count for nothing in codings and connection options, and an empty
  // Transfer-Encoding field beside a chunked one does no harm.
  const Case cases[] = {
      {"the nginx upstream's head, its body after it",
       kNginxHead + "body",
       200,
       "OK",
       {{"Server", "nginx/1.22.1"},
        {"Date", "Sat, 02 Jan 2027 12:00:00 GMT"},
        {"Content-Type", "application/octet-stream"},
        {"Content-Length", "4"},
        {"Last-Modified", "Sat, 02 Jan 2027 11:59:00 GMT"},
        {"Connection", "keep-alive"},
        {"ETag", "\"6771a0f4-64\""},
        {"Accept-Ranges", "bytes"}},
       Kind::kLength,
       4,
       true},
      {"no fields, a body until the close",
       "HTTP/1.1 200 OK\r\n\r\nuntil the end",
       200,
       "OK",
       {},
       Kind::kClose,
       0,
       false},
      {"chunked, the coding's case and empty list elements",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: , Chunked ,\r\n\r\n5\r\n",
       200,
       "OK",
       {{"Transfer-Encoding", ", Chunked ,"}},
       Kind::kChunked,
       0,
       true},
      {"chunked alone among the coding fields of a head",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\nTransfer-Encoding: chunked\r\n\r\n",
       200,
       "OK",
       {{"Transfer-Encoding", ""}, {"Transfer-Encoding", "chunked"}},
       Kind::kChunked,
       0,
       true},
      {"a 1xx head's codings frame nothing",
       "HTTP/1.1 101 Switching Protocols\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 3\r\n\r\n",
       101,
       "Switching Protocols",
       {{"Transfer-Encoding", "chunked, gzip"}, {"Content-Length", "3"}},
       Kind::kNone,
       0,
       true},
      {"a length list of equal numbers, twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 5 ,5\r\ncontent-length: 5\r\n\r\nhello",
       200,
       "OK",
       {{"Content-Length", "5 ,5"}, {"content-length", "5"}},
       Kind::kLength,
       5,
       true},
      {"the largest length",
       "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n",
       200,
       "OK",
       {{"Content-Length", "18446744073709551615"}},
       Kind::kLength,
       UINT64_MAX,
       true},
      {"204 declares a length and has no body",
       "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
       204,
       "No Content",
       {{"Content-Length", "5"}},
       Kind::kNone,
       0,
       true},
      {"304 with chunked",
       "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
       304,
       "Not Modified",
       {{"Transfer-Encoding", "chunked"}},
       Kind::kNone,
       0,
       true},
      {"an answer to HEAD declares a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
       200,
       "OK",
       {{"Content-Length", "100"}},
       Kind::kNone,
       0,
       true,
       true},
      {"an answer to HEAD without a length keeps the connection",
       "HTTP/1.1 200 OK\r\n\r\n",
       200,
       "OK",
       {},
       Kind::kNone,
       0,
       true,
       true},
      {"100 Continue ends before the next head",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       100,
       "Continue",
       {},
       Kind::kNone,
       0,
       true},
      {"101 ends before the tunnel's bytes",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nEARLY",
       101,
       "Switching Protocols",
       {{"Connection", "Upgrade"}, {"Upgrade", "echo"}},
       Kind::kNone,
       0,
       true},
      {"HTTP/1.0 closes unless kept alive",
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       200,
       "OK",
       {{"Content-Length", "0"}},
       Kind::kLength,
       0,
       false,
       false,
       10},
      {"HTTP/1.0 kept alive",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       200,
       "OK",
       {{"Connection", "Keep-Alive"}, {"Content-Length", "0"}},
       Kind::kLength,
       0,
       true,
       false,
       10},
      {"close among empty list elements",
       "HTTP/1.1 200 OK\r\nConnection: , upgrade,, CLOSE ,\r\nContent-Length: 0\r\n\r\n",
       200,
       "OK",
       {{"Connection", ", upgrade,, CLOSE ,"}, {"Content-Length", "0"}},
       Kind::kLength,
       0,
       false},
      {"Proxy-Connection counts as Connection",
       "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n",
       200,
       "OK",
       {{"Proxy-Connection", "close"}, {"Content-Length", "0"}},
       Kind::kLength,
       0,
       false},
      {"an empty reason, bounds of the status range",
       "HTTP/1.1 599 \r\nX:\r\n\r\n",
       599,
       "",
       {{"X", ""}},
       Kind::kClose,
       0,
       false},
      {"reason and values with tab and bytes from 0x80",
       "HTTP/1.1 200 \tOK \xff\r\nX-T: a\tb \xc3\xa9\r\n\r\n",
       200,
       "\tOK \xff",
       {{"X-T", "a\tb \xc3\xa9"}},
       Kind::kClose,
       0,
       false},
      {"white space around values is not theirs, names keep their case",
       "HTTP/1.1 200 OK\r\nx-LoWeR:  \t v  \t\r\nX-Token!#$%&'*+-.^_`|~: 1\r\nContent-Length: 0\r\n\r\n",
       200,
       "OK",
       {{"x-LoWeR", "v"}, {"X-Token!#$%&'*+-.^_`|~", "1"}, {"Content-Length", "0"}},
       Kind::kLength,
       0,
       true},
      {"folded lines join with one space",
       "HTTP/1.1 200 OK\r\nX-F: a \r\n  b \r\n\tc\r\nContent-Length: 0\r\n\r\n",
       200,
       "OK",
       {{"X-F", "a b c"}, {"Content-Length", "0"}},
       Kind::kLength,
       0,
       true},
      {"folded parts that are empty add nothing",
       "HTTP/1.1 200 OK\r\nX-F:\r\n \r\n b\r\n \r\n\tc \r\nContent-Length: 0\r\n\r\n",
       200,
       "OK",
       {{"X-F", "b c"}, {"Content-Length", "0"}},
       Kind::kLength,
       0,
       true},
      {"a folded length",
       "HTTP/1.1 200 OK\r\nContent-Length:\r\n 2\r\n\r\nok",
       200,
       "OK",
       {{"Content-Length", "2"}},
       Kind::kLength,
       2,
       true},
      {"a folded value of the largest joined length",
       "HTTP/1.1 200 OK\r\nX-F: " + fold4096 + "\r\n\r\n",
       200,
       "OK",
       {{"X-F", std::string(2047, 'a') + " " + std::string(2048, 'b')}},
       Kind::kClose,
       0,
       false},
      {"a long value, also after an empty folded part",
       "HTTP/1.1 200 OK\r\nX-L: " + big + "\r\nX-M:\r\n " + big + "\r\n\r\n",
       200,
       "OK",
       {{"X-L", big}, {"X-M", big}},
       Kind::kClose,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = parseWhole(c.in, c.headRequest);
    ASSERT_EQ(whole.phase, ResponseHeadParser::Phase::kDone) << whole;
    // The first blank line ends the head, also when another head follows: 100 Continue takes 25
    // bytes and leaves the 200 behind it. A folded line with only a space in it is no blank line,
    // since the space parts the two line ends.
    const std::size_t head = c.in.find("\r\n\r\n") + 4;
    EXPECT_EQ(whole.used, head);
    EXPECT_EQ(whole.version, c.version);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.reason, c.reason);
    EXPECT_EQ(whole.fields, c.fields);
    EXPECT_EQ(whole.framing, c.framing);
    EXPECT_EQ(whole.length, c.length);
    EXPECT_EQ(whole.keepAlive, c.keepAlive);
    // A joined value is shorter than the lines it came from, but the head does not shrink with it.
    EXPECT_EQ(whole.bytes.size(), head);
    expectSameInAnyPieces(c.in, whole, c.headRequest);
  }
}

TEST(ResponseHead, MalformedHeadsAreRefusedInAnyPieces) {
  // Each row has one fault to expect. Where a head breaks two rules the row also fixes which one
  // is reported, as with gzip beside a length: kTransferEncoding, not kLengthAndCoding.
  struct Case {
    std::string in;
    Fault fault;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Strings with a zero byte carry their size, or they would end at that byte. The literal after
  // X\x01 is split because A is a hex digit: in one piece it would be read as the single byte
  // 0x1A. Status 099 and 600 have the right shape and miss the range of 100 to 599, while 2000
  // breaks the shape. Lengths are stricter than other lists: "1,,1" and "1," are refused.
  // 18446744073709551616 is one more than 64 bits hold.
  const Case cases[] = {
      // The status line.
      {"HTTP/1.2 200 OK\r\n\r\n", Fault::kVersion},
      {"HTTP/2.0 200 OK\r\n\r\n", Fault::kVersion},
      {"HTTP/0.9 200 OK\r\n\r\n", Fault::kVersion},
      {"http/1.1 200 OK\r\n\r\n", Fault::kStatusLine},
      {"HTTP/1.1 200\r\n\r\n", Fault::kStatusLine},
      {"HTTP/1.1  200 OK\r\n\r\n", Fault::kStatusLine},
      {"HTTP/1.1 2x0 OK\r\n\r\n", Fault::kStatusLine},
      {"HTTP/1.1 2000 OK\r\n\r\n", Fault::kStatusLine},
      {"HTTP/1.1\t200 OK\r\n\r\n", Fault::kStatusLine},
      {"HTTP/11 200 OK\r\n\r\n", Fault::kStatusLine},
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", Fault::kStatusLine},
      {"HTTP/1.1 099 Low\r\n\r\n", Fault::kStatusRange},
      {"HTTP/1.1 000 Zero\r\n\r\n", Fault::kStatusRange},
      {"HTTP/1.1 600 High\r\n\r\n", Fault::kStatusRange},
      {std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20), Fault::kFieldValue},
      {"HTTP/1.1 200 O\x7fK\r\n\r\n", Fault::kFieldValue},
      // Line endings.
      {"HTTP/1.1 200 OK\n\n", Fault::kLineEnding},
      {ok + "X-A: 1\nX-B: 2\r\n\r\n", Fault::kLineEnding},
      {ok + "X-A: 1\r\n\n", Fault::kLineEnding},
      {ok + "X-A: 1\rX-B: 2\r\n\r\n", Fault::kLineEnding},
      {"HTTP/1.1 200 OK\rX: 1\r\n\r\n", Fault::kLineEnding},
      {ok + "X-A: 1\r\r\n\r\n", Fault::kLineEnding},
      {ok + "\rX-A: 1\r\n\r\n", Fault::kLineEnding},
      {ok + "X-A: 1\r\n\r\r\n", Fault::kLineEnding},
      // Field names.
      {ok + " X-A: 1\r\n\r\n", Fault::kFieldName},
      {ok + "\tX-A: 1\r\n\r\n", Fault::kFieldName},
      {ok + "X-A : 1\r\n\r\n", Fault::kFieldName},
      {ok + "X-A\t: 1\r\n\r\n", Fault::kFieldName},
      {ok + ": 1\r\n\r\n", Fault::kFieldName},
      {ok + "X-A 1\r\n\r\n", Fault::kFieldName},
      {ok + "X-A\r\n\r\n", Fault::kFieldName},
      {ok + "X(A): 1\r\n\r\n", Fault::kFieldName},
      {ok + "X\x01"
            "A: 1\r\n\r\n",
       Fault::kFieldName},
      {ok + std::string("X\0A: 1\r\n\r\n", 10), Fault::kFieldName},
      {ok + "X\xc3\xa9: 1\r\n\r\n", Fault::kFieldName},
      // Field values.
      {ok + std::string("X-A: 1\0 2\r\n\r\n", 13), Fault::kFieldValue},
      {ok + "X-A: 1\x01\r\n\r\n", Fault::kFieldValue},
      {ok + "X-A: 1\x7f\r\n\r\n", Fault::kFieldValue},
      {ok + "X-A: 1\r\n b\x01\r\n\r\n", Fault::kFieldValue},
      {ok + "X-F: a\r\n " + std::string(4095, 'b') + "\r\n\r\n", Fault::kFoldedTooLong},
      {ok + "X-F: " + std::string(4097, 'a') + "\r\n \r\n\r\n", Fault::kFoldedTooLong},
      // Connection options.
      {ok + "Connection: close keep-alive\r\n\r\n", Fault::kConnection},
      {ok + "Connection: close;x\r\n\r\n", Fault::kConnection},
      {ok + "Proxy-Connection: \"close\"\r\n\r\n", Fault::kConnection},
      // Lengths.
      {ok + "Content-Length:\r\n\r\n", Fault::kContentLength},
      {ok + "Content-Length: abc\r\n\r\n", Fault::kContentLength},
      {ok + "Content-Length: -1\r\n\r\n", Fault::kContentLength},
      {ok + "Content-Length: +5\r\n\r\n", Fault::kContentLength},
      {ok + "Content-Length: 0x5\r\n\r\n", Fault::kContentLength},
      {ok + "Content-Length: 1 2\r\n\r\n", Fault::kContentLength},
      {ok + "Content-Length: 1,,1\r\n\r\n", Fault::kContentLength},
      {ok + "Content-Length: 1,\r\n\r\n", Fault::kContentLength},
      {ok + "Content-Length: ,1\r\n\r\n", Fault::kContentLength},
      {ok + "Content-Length: 18446744073709551616\r\n\r\n", Fault::kContentLength},
      {ok + "Content-Length: 99999999999999999999\r\n\r\n", Fault::kContentLength},
      {ok + "Content-Length: 5, 6\r\n\r\n", Fault::kContentLengths},
      {ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", Fault::kContentLengths},
      // Codings.
      {ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", Fault::kTransferEncoding},
      {ok + "Transfer-Encoding: chunked, gzip\r\n\r\n", Fault::kTransferEncoding},
      {ok + "Transfer-Encoding: chunked, chunked\r\n\r\n", Fault::kTransferEncoding},
      {ok + "Transfer-Encoding: identity\r\n\r\n", Fault::kTransferEncoding},
      {ok + "Transfer-Encoding:\r\n\r\n", Fault::kTransferEncoding},
      {ok + "Transfer-Encoding: chunked;q=1\r\n\r\n", Fault::kTransferEncoding},
      {ok + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", Fault::kTransferEncoding},
      {ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", Fault::kTransferEncoding},
      {ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", Fault::kLengthAndCoding},
      {ok + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", Fault::kLengthAndCoding},
      // The framing rules hold also where no body follows.
      {"HTTP/1.1 204 No Content\r\nContent-Length: 1, 2\r\n\r\n", Fault::kContentLengths},
      {"HTTP/1.1 103 Hints\r\nTransfer-Encoding: gzip, chunked\r\nTransfer-Encoding: x\r\n\r\n",
       Fault::kTransferEncoding},
      {"HTTP/1.1 100 Continue\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n",
       Fault::kLengthAndCoding},
      {ok + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", Fault::kTransferEncoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 120));
    const Outcome whole = parseWhole(c.in);
    ASSERT_EQ(whole.phase, ResponseHeadParser::Phase::kFailed) << whole;
    EXPECT_EQ(whole.fault, c.fault) << ResponseHeadParser::Describe(whole.fault);
    // A refusal needs a text to report, so each fault in the table has to have one.
    EXPECT_FALSE(ResponseHeadParser::Describe(whole.fault).empty());
    // Outcome leaves status at 0 for a failed parse, so this needs a parser of its own to look at.
    if (c.fault == Fault::kStatusRange) {
      ResponseHeadParser p(kLimit);
      p.Reset(false);
      p.Feed(c.in);
      // The code starts after the nine bytes of "HTTP/1.1 " and has three digits. std::stoi reads
      // them as decimal, so "099" gives 99.
      EXPECT_EQ(p.Head().status, std::stoi(c.in.substr(9, 3))) << "the refused status stays readable";
    }
    // Split input has to end in the same fault as whole input, even when the bad byte comes first
    // or last in a piece.
    expectSameInAnyPieces(c.in, whole);
  }
}

// A head ends where its limit says, status line and blank line counted,
// however it arrives; a head that never ends is refused once it fills the
// limit, not held for more.
TEST(ResponseHead, LimitCountsTheWholeHead) {
  // 126 bytes: 17 for the status line, 5 for "X-A: ", 100 for the value and 4 for the two line
  // ends.
  const std::string head = "HTTP/1.1 200 OK\r\nX-A: " + std::string(100, 'a') + "\r\n\r\n";
  {
    SCOPED_TRACE("at the limit");
    // The four bytes after the head go beyond the limit but do not count, so the head is done and
    // used is 126.
    const Outcome whole = parseWhole(head + "body", false, head.size());
    EXPECT_EQ(whole.phase, ResponseHeadParser::Phase::kDone) << whole;
    EXPECT_EQ(whole.used, head.size());
    expectSameInAnyPieces(head + "body", whole, false, head.size());
  }
  {
    SCOPED_TRACE("one byte over");
    // At a limit of 125 only the last byte of the blank line is too much, and that is enough to
    // refuse the head.
    const Outcome whole = parseWhole(head, false, head.size() - 1);
    EXPECT_EQ(whole.fault, Fault::kTooLarge) << whole;
    expectSameInAnyPieces(head, whole, false, head.size() - 1);
  }
  {
    SCOPED_TRACE("a line that never ends");
    // 222 bytes without a line end against a limit of 64. The parser has to fail when the limit is
    // full, although the line itself breaks no rule so far.
    const std::string endless = "HTTP/1.1 200 OK\r\nX-A: " + std::string(200, 'a');
    const Outcome whole = parseWhole(endless, false, 64);
    EXPECT_EQ(whole.fault, Fault::kTooLarge) << whole;
    expectSameInAnyPieces(endless, whole, false, 64);
  }
}

// Bytes that stop before the head's end leave it waiting, in any pieces.
TEST(ResponseHead, CutHeadsNeedMore) {
  // Ends before the full size, at which the head would be done. Cut 0 is a single empty piece.
  for (std::size_t cut = 0; cut < kNginxHead.size(); ++cut) {
    const std::string part = kNginxHead.substr(0, cut);
    const Outcome whole = parseWhole(part);
    // Either phase will do; the test does not fix at which byte the parser goes from the start
    // line to the fields.
    EXPECT_TRUE(whole.phase == ResponseHeadParser::Phase::kStartLine ||
                whole.phase == ResponseHeadParser::Phase::kFields)
        << "cut at " << cut << ": " << whole;
    // All bytes of a waiting head count as taken, so a caller goes on with the ones that come
    // next.
    EXPECT_EQ(whole.used, cut);
  }
}

// One parser reads head after head (a 1xx, then the final one), each from
// where the one before stopped, and what it kept of the first is gone.
TEST(ResponseHead, ReusedForTheNextHead) {
  // The first head takes 44 bytes and the second 38, which leaves "ok" at 82.
  const std::string wire =
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ResponseHeadParser p(kLimit);
  p.Reset(false);
  const std::size_t first = p.Feed(wire);
  ASSERT_TRUE(p.Done());
  EXPECT_EQ(p.Head().status, 103);
  EXPECT_EQ(p.Head().framing.kind, Kind::kNone);
  ASSERT_EQ(p.Head().Get("link").value_or("?"), "</a.css>");
  // Only a Reset makes the parser ready for bytes again. Until then a caller that feeds on gets 0
  // and keeps its bytes.
  EXPECT_EQ(p.Feed("more"), 0U) << "a finished head takes nothing";

  p.Reset(false);
  // Starts at the byte after the first head, since first counts just what that head took.
  const std::size_t second = p.Feed(std::string_view(wire).substr(first));
  ASSERT_TRUE(p.Done());
  EXPECT_EQ(p.Head().status, 200);
  EXPECT_EQ(p.Head().size(), 1U);
  // The Link field was found before the Reset, under a name in another case; finding it now would
  // mean that the old index is still in use.
  EXPECT_FALSE(p.Head().Get("Link"));
  EXPECT_EQ(p.Head().framing.kind, Kind::kLength);
  EXPECT_EQ(p.Head().framing.length, 2U);
  EXPECT_EQ(wire.substr(first + second), "ok");
}

// The index points into the bytes as they came; only a folded field's
// value is rewritten there, and it says so.
TEST(ResponseHead, IndexPointsIntoTheBytes) {
  // Offsets to expect: X-A at 17 with its value at 22, X-F at 27, and X-B at 39 with its value at
  // 44.
  const std::string in = "HTTP/1.1 200 OK\r\nX-A: one\r\nX-F: a\r\n b\r\nX-B: two\r\n\r\n";
  ResponseHeadParser p(kLimit);
  p.Reset(false);
  ASSERT_EQ(p.Feed(in), in.size());
  ASSERT_TRUE(p.Done());
  const ResponseHead& h = p.Head();
  ASSERT_EQ(h.size(), 3U);
  // Offsets count from the head's first byte. The head is the first thing in the input, so the
  // same offsets work on the string that was fed, which the parser got as a read-only view and
  // cannot have changed.
  const auto& index = h.Index();
  EXPECT_EQ(in.substr(index[0].nameAt, index[0].nameLen), "X-A");
  EXPECT_EQ(in.substr(index[0].valueAt, index[0].valueLen), "one");
  EXPECT_EQ(in.substr(index[2].nameAt, index[2].nameLen), "X-B");
  EXPECT_EQ(in.substr(index[2].valueAt, index[2].valueLen), "two");
  EXPECT_FALSE(index[0].folded);
  // Set for the field that came on two lines, and for it alone; its value is then no longer the
  // bytes as they arrived.
  EXPECT_TRUE(index[1].folded);
  EXPECT_FALSE(index[2].folded);
  EXPECT_EQ(h[1].value, "a b");
  EXPECT_EQ(h[1].value.data(), h.Bytes().data() + index[1].valueAt);
  // Everything before the folded field and everything from the next name on is as it came. The
  // join may change only the field's own bytes and must not move what follows, or the offsets of
  // X-B would no longer fit.
  EXPECT_EQ(h.Bytes().substr(0, index[1].nameAt), in.substr(0, index[1].nameAt));
  EXPECT_EQ(h.Bytes().substr(index[2].nameAt), in.substr(index[2].nameAt));
}

}  // namespace
}  // namespace platform::http
