// Request smuggling and malformed input, end to end: a raw client sends bytes
// that two HTTP readers could frame differently; the agent must refuse them or
// pass on exactly one request that the upstream can read only one way.

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <semaphore>

#include "e2e/proxy_fixture.hpp"

namespace e2e {
namespace {

using namespace testsupport;

// One request as a strict upstream reads it.
struct Seen {
  std::string head;
  std::string body;
  std::string problem;  // why it is not a cleanly framed, complete request; "" when it is
};

std::string lineOf(std::string_view s) { return std::string(s.substr(0, s.find("\r\n"))); }

bool isToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  if (s.empty()) {
    return false;
  }
  for (unsigned char c : s) {
    if (!std::isalnum(c) && kExtra.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Checks a head the way the strictest upstream would: CRLF lines only, token
// names, no control bytes, one Host, one unambiguous framing. Sets *chunked
// and *length from it. Returns the problem, or "".
std::string checkHead(const std::string& head, bool* chunked, std::uint64_t* length) {
  *chunked = false;
  *length = 0;
  int hosts = 0, lengths = 0, codings = 0;
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos) {
      return "unterminated line";
    }
    std::string_view line(head.data() + pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) {
      break;
    }
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return "control byte in " + std::string(line);
      }
    }
    if (first) {
      first = false;
      auto sp1 = line.find(' '), sp2 = line.rfind(' ');
      if (sp1 == sp2 || line.substr(sp2 + 1) != "HTTP/1.1" || !isToken(line.substr(0, sp1)) ||
          line.substr(sp1 + 1, sp2 - sp1 - 1).find(' ') != std::string_view::npos) {
        return "bad request line " + std::string(line);
      }
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return "bad field " + std::string(line);
    }
    std::string name(line.substr(0, colon));
    for (auto& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    if (line[colon + 1] != ' ' && line[colon + 1] != '\t' && !value.empty()) {
      return "no space after colon";
    }
    if (name == "host") {
      ++hosts;
    }
    if (name == "content-length") {
      ++lengths;
      if (value.empty() || value.size() > 18 ||
          value.find_first_not_of("0123456789") != std::string_view::npos) {
        return "bad content-length " + std::string(value);
      }
      *length = std::stoull(std::string(value));
    }
    if (name == "transfer-encoding") {
      ++codings;
      if (value != "chunked") {
        return "transfer-encoding " + std::string(value);
      }
      *chunked = true;
    }
  }
  if (pos != head.size()) {
    return "bytes after the head";
  }
  if (hosts != 1) {
    return "host fields: " + std::to_string(hosts);
  }
  if (lengths > 1 || codings > 1 || (lengths && codings)) {
    return "ambiguous framing";
  }
  return "";
}

std::string readLine(int fd) {
  std::string s;
  char c;
  while (s.size() < 2 || s.compare(s.size() - 2, 2, "\r\n") != 0) {
    if (recv(fd, &c, 1, 0) != 1) {
      return s;
    }
    s.push_back(c);
  }
  return s;
}

// Reads one strictly framed body; returns the problem or "".
std::string readBody(int fd, bool chunked, std::uint64_t length, std::string& body) {
  if (!chunked) {
    body = ReadN(fd, length);
    return body.size() == length ? "" : "truncated body";
  }
  for (;;) {
    std::string line = readLine(fd);
    if (line.size() < 3 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
      return "truncated chunk size";
    }
    std::string size = line.substr(0, line.size() - 2);
    if (size.empty() || size.size() > 15 ||
        size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return "bad chunk size " + size;
    }
    std::size_t n = std::stoul(size, nullptr, 16);
    if (n == 0) {
      break;
    }
    std::string data = ReadN(fd, n + 2);
    if (data.size() != n + 2 || data.compare(n, 2, "\r\n") != 0) {
      return "truncated chunk";
    }
    body += data.substr(0, n);
  }
  for (;;) {  // trailer fields, then the blank line
    std::string t = readLine(fd);
    if (t == "\r\n") {
      return "";
    }
    if (t.size() < 2 || t.compare(t.size() - 2, 2, "\r\n") != 0) {
      return "truncated trailer";
    }
  }
}

// An upstream that reads every request strictly, records it, answers the
// clean ones with 200 and drops the connection after anything else.
struct StrictRecorder {
  StrictRecorder()
      : upstream([this](int fd) {
          for (;;) {
            Seen s;
            s.head = ReadHead(fd);
            if (s.head.empty()) {
              return;
            }
            ++busy;
            heads.release();
            bool chunked;
            std::uint64_t length;
            s.problem = checkHead(s.head, &chunked, &length);
            if (s.problem.empty()) {
              s.problem = readBody(fd, chunked, length, s.body);
            }
            bool ok = s.problem.empty();
            {
              std::lock_guard lock(mu);
              seen.push_back(std::move(s));
            }
            --busy;
            if (!ok) {
              return;
            }
            SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          }
        }) {}

  // What was read since the last call, once the upstream has been quiet for
  // a moment: the agent may still be writing a head when its client is done.
  std::vector<Seen> Take() {
    std::size_t last = SIZE_MAX;
    for (int i = 0; i < 80; ++i) {
      std::this_thread::sleep_for(25ms);
      std::lock_guard lock(mu);
      if (busy == 0 && seen.size() == last) {
        break;
      }
      last = seen.size();
    }
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }

  std::atomic<int> busy{0};
  std::counting_semaphore<> heads{0};  // one for each request head read
  std::mutex mu;
  std::vector<Seen> seen;
  Upstream upstream;
};

// Appended to requests whose framing is in doubt: a reader that stops early
// would take it for a second request.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: shop.example\r\n\r\n";

struct Case {
  std::string name;
  std::string request;
  // The status the client gets first.
  int status;
  // What the upstream receives: the request line and body of the one request
  // it reads, or "" for nothing at all.
  std::string upstreamLine;
  std::string upstreamBody;
};

std::string many(std::size_t n, const std::string& unit) {
  std::string s;
  s.reserve(n * unit.size());
  for (std::size_t i = 0; i < n; ++i) {
    s += unit;
  }
  return s;
}

std::string manyFields(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += "X-F" + std::to_string(i) + ": v\r\n";
  }
  return s;
}

const std::string kPost = "POST /up HTTP/1.1\r\nHost: shop.example\r\n";

std::vector<Case> cases() {
  return {
      // Length and coding together, in both orders, and codings that do not end in chunked.
      {"length then chunked",
       kPost + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, 400, "", ""},
      {"chunked then length",
       kPost + "Transfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n0\r\n\r\n" + kSmuggled, 400, "", ""},
      {"identity coding with length", kPost + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello",
       400, "", ""},
      {"coding not ending in chunked",
       kPost + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + kSmuggled, 400, "", ""},
      {"unknown coding alone", kPost + "Transfer-Encoding: gzip\r\n\r\n" + kSmuggled, 400, "", ""},
      {"coding before chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, "", ""},
      {"chunked twice", kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "", ""},
      {"chunked look-alike", kPost + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400, "", ""},
      {"space before the colon of the coding", kPost + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400,
       "", ""},
      {"chunked in other case", kPost + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
       "POST /up HTTP/1.1", "hello"},
      {"chunked through obs-fold", kPost + "Transfer-Encoding:\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, "POST /up HTTP/1.1", "hello"},
      // Lengths.
      {"two differing lengths", kPost + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400, "", ""},
      {"differing lengths in one list", kPost + "Content-Length: 5, 6\r\n\r\nhello!", 400, "", ""},
      {"equal lengths twice", kPost + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200,
       "POST /up HTTP/1.1", "hello"},
      {"signed length", kPost + "Content-Length: +5\r\n\r\nhello", 400, "", ""},
      {"hex length", kPost + "Content-Length: 0x5\r\n\r\nhello", 400, "", ""},
      {"overflowing length", kPost + "Content-Length: 99999999999999999999999\r\n\r\nhello", 400, "", ""},
      {"length split by obs-fold", kPost + "Content-Length: 5\r\n 6\r\n\r\nhello!", 400, "", ""},
      // Chunk framing broken in the bytes that came with the head: refused
      // before anything reaches the upstream.
      {"overflowing chunk size",
       kPost + "Transfer-Encoding: chunked\r\n\r\n10000000000000005\r\nhello\r\n0\r\n\r\n", 400, "", ""},
      {"junk after chunk size",
       kPost + "Transfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n0\r\n\r\n" + kSmuggled, 400, "", ""},
      {"negative chunk size", kPost + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", 400, "",
       ""},
      {"chunk data overrun", kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n" + kSmuggled,
       400, "", ""},
      {"chunk size ended by bare LF", kPost + "Transfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n", 400,
       "", ""},
      {"chunk size ended by bare CR", kPost + "Transfer-Encoding: chunked\r\n\r\n5\rhello\r\n0\r\n\r\n", 400,
       "", ""},
      {"bare semicolon", kPost + "Transfer-Encoding: chunked\r\n\r\n5;\r\nhello\r\n0\r\n\r\n", 400, "", ""},
      {"extension name not a token", kPost + "Transfer-Encoding: chunked\r\n\r\n5;a@b\r\nhello\r\n0\r\n\r\n",
       400, "", ""},
      {"hex prefix on the size", kPost + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", 400,
       "", ""},
      {"sign before the size", kPost + "Transfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n", 400, "",
       ""},
      {"underscore in the size", kPost + "Transfer-Encoding: chunked\r\n\r\n0_5\r\nhello\r\n0\r\n\r\n", 400,
       "", ""},
      {"space before the size", kPost + "Transfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n", 400, "",
       ""},
      {"space after the size", kPost + "Transfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n", 400, "",
       ""},
      {"no CRLF after the data", kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello0\r\n\r\n", 400, "",
       ""},
      {"trailer section ended by bare LF", kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\n",
       400, "", ""},
      {"trailer line ended by bare LF",
       kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-A: 1\n\r\n", 400, "", ""},
      {"chunk extension", kPost + "Transfer-Encoding: chunked\r\n\r\n5;name=\"v\"\r\nhello\r\n0\r\n\r\n", 200,
       "POST /up HTTP/1.1", "hello"},
      // Request forms a reverse proxy does not serve.
      {"CONNECT", "CONNECT shop.example:443 HTTP/1.1\r\nHost: shop.example:443\r\n\r\n", 405, "", ""},
      {"asterisk target with GET", "GET * HTTP/1.1\r\nHost: shop.example\r\n\r\n", 400, "", ""},
      // Line endings.
      {"bare LF line endings", "GET / HTTP/1.1\nHost: shop.example\n\n", 400, "", ""},
      {"bare LF inside the head", "GET / HTTP/1.1\r\nHost: shop.example\nX-A: 1\r\n\r\n", 400, "", ""},
      {"bare CR inside a value", "GET / HTTP/1.1\r\nHost: shop.example\r\nX-A: 1\rX-B: 2\r\n\r\n", 400, "",
       ""},
      {"bare CR line endings", "GET / HTTP/1.1\rHost: shop.example\r\r", 400, "", ""},
      {"obs-fold joined with a space", "GET / HTTP/1.1\r\nHost: shop.example\r\nX-Folded: a\r\n\tb\r\n\r\n",
       200, "GET / HTTP/1.1", ""},
      {"obs-fold into Host", "GET / HTTP/1.1\r\nHost: shop.example\r\n evil.example\r\n\r\n", 400, "", ""},
      // Bytes that have no place in a head.
      {"NUL in a field name", std::string("GET / HTTP/1.1\r\nHost: shop.example\r\nX-\0A: 1\r\n\r\n", 45),
       400, "", ""},
      {"NUL in a field value", std::string("GET / HTTP/1.1\r\nHost: shop.example\r\nX-A: 1\0 2\r\n\r\n", 46),
       400, "", ""},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: shop.example\r\nX-A: 1\x01\r\n\r\n", 400, "", ""},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: shop.example\r\nX-A: 1\x7f\r\n\r\n", 400, "", ""},
      {"control byte in a name", "GET / HTTP/1.1\r\nHost: shop.example\r\nX\x01: 1\r\n\r\n", 400, "", ""},
      {"space before a colon", "GET / HTTP/1.1\r\nHost : shop.example\r\n\r\n", 400, "", ""},
      {"tab before a colon", "GET / HTTP/1.1\r\nHost: shop.example\r\nX-A\t: 1\r\n\r\n", 400, "", ""},
      {"field without colon", "GET / HTTP/1.1\r\nHost: shop.example\r\nX-A 1\r\n\r\n", 400, "", ""},
      {"line starting with a space", "GET / HTTP/1.1\r\n Host: shop.example\r\nHost: shop.example\r\n\r\n",
       400, "", ""},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\nHost: shop.example\r\n\r\n", 41), 400, "", ""},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: shop.example\r\n\r\n", 400, "", ""},
      {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: shop.example\r\n\r\n", 400, "", ""},
      {"lower-case version", "GET / http/1.1\r\nHost: shop.example\r\n\r\n", 400, "", ""},
      {"unknown version", "GET / HTTP/1.2\r\nHost: shop.example\r\n\r\n", 400, "", ""},
      // Host.
      {"two Host fields", "GET / HTTP/1.1\r\nHost: shop.example\r\nhost: evil.example\r\n\r\n", 400, "", ""},
      {"absolute form with another Host",
       "GET http://shop.example/x?q=1 HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200, "GET /x?q=1 HTTP/1.1",
       ""},
      {"absolute form with user info", "GET http://evil@shop.example/ HTTP/1.1\r\nHost: shop.example\r\n\r\n",
       400, "", ""},
      // Sizes: a long request line still fits; a head past the limit does not.
      {"request line of 100 KiB", "GET /" + many(100 * 1024, "a") + " HTTP/1.1\r\nHost: shop.example\r\n\r\n",
       200, "GET /" + many(100 * 1024, "a") + " HTTP/1.1", ""},
      {"request line past the limit", "GET /" + many((1 << 20) + 8192, "a"), 431, "", ""},
      {"10000 header fields", "GET / HTTP/1.1\r\nHost: shop.example\r\n" + manyFields(10000) + "\r\n", 200,
       "GET / HTTP/1.1", ""},
      {"fields past the limit", "GET / HTTP/1.1\r\nHost: shop.example\r\n" + manyFields(85000), 431, "", ""},
  };
}

// Reads what follows the first response for a short while: a second
// response there would mean the agent found a second request in the bytes.
std::string readRest(int fd) {
  timeval tv{0, 300 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ReadAll(fd);
}

class Smuggling : public ProxyFixture {
 protected:
  // Runs the cases answered 400 or 431 (or all the others), each on a connection of its own.
  void Run(bool refusedOnes);
};

void Smuggling::Run(bool refusedOnes) {
  StrictRecorder rec;
  start({{"shop.example", rec.upstream.Port()}});
  for (const auto& c : cases()) {
    if ((c.status >= 400 && c.status < 500) != refusedOnes) {
      continue;
    }
    SCOPED_TRACE(c.name);
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);
    std::string res = ReadResponse(fd);
    std::string rest = readRest(fd);
    close(fd);

    ASSERT_GE(res.size(), 12u) << "no response";
    EXPECT_EQ(res.substr(9, 3), std::to_string(c.status)) << lineOf(res);
    EXPECT_EQ(rest.find("HTTP/1."), std::string::npos) << "a second response:\n" << rest.substr(0, 200);

    std::vector<Seen> seen = rec.Take();
    if (c.upstreamLine.empty()) {
      // Refused before the upstream: not even a head reached it.
      EXPECT_TRUE(seen.empty()) << "upstream read " << lineOf(seen.front().head);
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].problem, "");
      EXPECT_EQ(lineOf(seen[0].head), c.upstreamLine);
      EXPECT_EQ(seen[0].body, c.upstreamBody);
    }
  }
  // The agent survived all of it.
  EXPECT_EQ(sendRequest("GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n").substr(9, 3), "200");
}

TEST_F(Smuggling, AmbiguousOrMalformedRequestsAreRefusedBeforeTheUpstream) { Run(true); }

TEST_F(Smuggling, AcceptedFormsReachTheUpstreamInOneReadingOnly) { Run(false); }

// A chunked body that turns out broken after the upstream already has the
// head: the exchange is cut off, and the client, not the upstream, is blamed.
TEST_F(Smuggling, BodyBrokenWhileStreamingIsTheClientsFault) {
  StrictRecorder rec;
  start({{"shop.example", rec.upstream.Port()}});
  const std::string breaks[] = {"5x\r\nhello\r\n0\r\n\r\n", "3\r\nhello\r\n0\r\n\r\n", "0\r\nX-A: 1\n\r\n"};
  for (const auto& broken : breaks) {
    SCOPED_TRACE(broken);
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, kPost + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n");
    // The upstream is reading the body when the broken part arrives.
    EXPECT_TRUE(rec.heads.try_acquire_for(5s)) << "the head never reached the upstream";
    SendAll(fd, broken);
    std::string res = ReadResponse(fd);
    close(fd);
    ASSERT_GE(res.size(), 12u) << "no response";
    EXPECT_EQ(res.substr(9, 3), "400") << lineOf(res);
    auto seen = rec.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].problem.substr(0, 9), "truncated") << seen[0].problem;
  }
  auto log = agent_->Stderr();
  EXPECT_NE(log.find("error=client sent a malformed request body: malformed chunked encoding\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("upstream unavailable"), std::string::npos) << log;
}

// The passed-on forms, field by field: what a fold, a duplicate length or an
// absolute target becomes on the upstream's side.
TEST_F(Smuggling, NormalisedFormsReachTheUpstream) {
  StrictRecorder rec;
  start({{"shop.example", rec.upstream.Port()}});
  struct Want {
    std::string request;
    std::string field;
    std::string value;
  };
  const Want wants[] = {
      {"GET / HTTP/1.1\r\nHost: shop.example\r\nX-Folded: a\r\n\tb\r\n\r\n", "X-Folded", "a b"},
      {kPost + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "Content-Length", "5"},
      {kPost + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "Transfer-Encoding", "chunked"},
      {"GET http://shop.example/x HTTP/1.1\r\nHost: evil.example\r\n\r\n", "Host", "shop.example"},
      {"GET http://shop.example/x HTTP/1.1\r\nHost: evil.example\r\n\r\n", "X-Forwarded-Host",
       "shop.example"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.request);
    EXPECT_EQ(sendRequest(w.request).substr(9, 3), "200");
    auto seen = rec.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(FieldOf(seen[0].head, w.field), w.value) << seen[0].head;
  }
  // 10000 fields arrive all, in order, each on its own line.
  EXPECT_EQ(sendRequest("GET / HTTP/1.1\r\nHost: shop.example\r\n" + manyFields(10000) + "\r\n").substr(9, 3),
            "200");
  auto seen = rec.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].head.find("\r\nX-F0: v\r\nX-F1: v\r\n"), std::string::npos);
  EXPECT_NE(seen[0].head.find("\r\nX-F9999: v\r\n"), std::string::npos);

  // Thousands of names in Connection beside thousands of fields: every
  // listed field goes, whatever its case, and only those.
  std::string names = "Connection: x-f3";
  for (int i = 0; i < 5000; ++i) {
    names += ", Other-" + std::to_string(i);
  }
  names += ",X-F9998\r\n";
  EXPECT_EQ(sendRequest("GET / HTTP/1.1\r\nHost: shop.example\r\n" + names + manyFields(10000) + "\r\n")
                .substr(9, 3),
            "200");
  seen = rec.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(HasField(seen[0].head, "X-F3"));
  EXPECT_FALSE(HasField(seen[0].head, "X-F9998"));
  EXPECT_FALSE(HasField(seen[0].head, "Connection"));
  EXPECT_TRUE(HasField(seen[0].head, "X-F4"));
  EXPECT_TRUE(HasField(seen[0].head, "X-F9999"));
}

// The whole head the upstream reads, byte for byte, from a client head with
// fields in every form: lines that pass as they came, lines written anew
// (no space, more white space, a fold, an empty value), fields cut at the
// start, in the middle and at the end of runs, and this hop's own appended.
TEST_F(Smuggling, RequestHeadReachesTheUpstreamByteForByte) {
  StrictRecorder rec;
  start({{"shop.example", rec.upstream.Port()}});
  const std::string request =
      "GET /p HTTP/1.1\r\n"
      "X-Forwarded-For: 6.6.6.6\r\n"
      "Host: shop.example\r\n"
      "Accept: */*\r\n"
      "X-Forwarded-Host: evil.example\r\n"
      "X-C: three\r\n"
      "X-A:1\r\n"
      "X-B:  two  \r\n"
      "Connection: keep-alive, X-Hop\r\n"
      "X-Hop: 1\r\n"
      "X-E: e\r\n"
      "X-Folded: a\r\n\tb\r\n"
      "Te: trailers\r\n"
      "X-D: \r\n"
      "User-Agent: t\r\n"
      "Forwarded: for=6.6.6.6\r\n"
      "\r\n";
  EXPECT_EQ(sendRequest(request).substr(9, 3), "200");
  auto seen = rec.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head,
            "GET /p HTTP/1.1\r\n"
            "Host: shop.example\r\n"
            "Accept: */*\r\n"
            "X-C: three\r\n"
            "X-A: 1\r\n"
            "X-B: two\r\n"
            "X-E: e\r\n"
            "X-Folded: a b\r\n"
            "X-D: \r\n"
            "User-Agent: t\r\n"
            "Te: trailers\r\n"
            "X-Forwarded-For: 127.0.0.1\r\n"
            "X-Forwarded-Host: shop.example\r\n"
            "X-Forwarded-Proto: http\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
}

}  // namespace
}  // namespace e2e
