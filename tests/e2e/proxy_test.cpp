// The proxy end to end: what the upstream receives and what the client receives.

#include <signal.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>

#include "e2e/proxy_fixture.hpp"

namespace e2e {
namespace {

using namespace testsupport;

// An upstream that records each request head (and body by Content-Length) and answers with a fixed response.
struct Recorder {
  // The reply goes out byte for byte, so a caller must give a complete response with its own
  // framing. The default announces two body bytes, which leaves the connection usable for another
  // request.
  explicit Recorder(std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
      : reply(std::move(response)), upstream([this](int fd) {
          // One connection can carry several requests: each turn reads a head, then a body if
          // there is one, and answers. An empty head ends the handler.
          for (;;) {
            std::string head = ReadHead(fd);
            if (head.empty()) {
              return;
            }
            std::string body;
            // Without a Content-Length the body is recorded as empty. A chunked body is not read
            // here, and its bytes would be taken for the next head.
            if (HasField(head, "Content-Length")) {
              body = ReadN(fd, std::stoul(FieldOf(head, "Content-Length")));
            }
            {
              // Both pushes happen under one lock, so heads[i] and bodies[i] belong to the same
              // request even when connections run side by side.
              std::lock_guard lock(mu);
              heads.push_back(head);
              bodies.push_back(body);
            }
            // Answering comes after recording, so a test that has its response can already find
            // the request in heads.
            SendAll(fd, reply);
          }
        }) {}
  // Returns a copy taken under the lock. An index past the end gives an empty string, so a request
  // that did not arrive shows up as a failed comparison and not as a bad access.
  std::string Head(std::size_t i = 0) {
    std::lock_guard lock(mu);
    return i < heads.size() ? heads[i] : std::string();
  }
  std::string reply;
  std::mutex mu;
  std::vector<std::string> heads, bodies;
  // Declared last because its handler uses the reply, the mutex and the vectors through this: they
  // exist before the upstream is built and are destroyed after it.
  Upstream upstream;
};

using Proxy = ProxyFixture;

TEST_F(Proxy, UpstreamReceivesRewrittenRequest) {
  Recorder rec;
  start({{"shop.example", rec.upstream.Port()}});
  std::string res = sendRequest(
      "GET /a%2Fb/c?b=2&a=1 HTTP/1.1\r\n"
      "Host: Shop.EXAMPLE.:8080\r\n"
      "X-Forwarded-For: 1.2.3.4\r\n"
      "Forwarded: for=1.2.3.4\r\n"
      "X-Forwarded-Host: evil.example\r\n"
      "Connection: close, X-Trace\r\n"
      "X-Trace: 1\r\n"
      "Keep-Alive: 300\r\n"
      "Te: gzip, trailers\r\n"
      "X-Custom: kept\r\n"
      "X-Odd!#$%&'*+-.^_`|~Name: kept too\r\n"
      "\r\n");
  EXPECT_EQ(res.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(res), "ok");

  std::string h = rec.Head();
  EXPECT_EQ(h.substr(0, h.find("\r\n")), "GET /a%2Fb/c?b=2&a=1 HTTP/1.1");
  EXPECT_EQ(FieldOf(h, "Host"), "Shop.EXAMPLE.:8080");
  EXPECT_EQ(FieldOf(h, "X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(FieldOf(h, "X-Forwarded-Host"), "Shop.EXAMPLE.:8080");
  EXPECT_EQ(FieldOf(h, "X-Forwarded-Proto"), "http");
  EXPECT_EQ(FieldOf(h, "Te"), "trailers");
  EXPECT_EQ(FieldOf(h, "X-Custom"), "kept");
  EXPECT_EQ(FieldOf(h, "X-Odd!#$%&'*+-.^_`|~Name"), "kept too");  // every token character
  EXPECT_EQ(FieldOf(h, "Accept-Encoding"), "gzip");
  for (const char* gone : {"Forwarded", "X-Trace", "Connection", "Keep-Alive", "User-Agent"}) {
    EXPECT_FALSE(HasField(h, gone)) << gone << " in\n" << h;
  }
}

// The counterpart of the test above: with no trailers token the whole Te field goes, and a
// User-Agent or Accept-Encoding that the client did send passes unchanged, so br is not replaced
// by gzip.
TEST_F(Proxy, TeWithoutTrailersAndClientUserAgent) {
  Recorder rec;
  start({{"shop.example", rec.upstream.Port()}});
  sendRequest(
      "GET / HTTP/1.1\r\nHost: shop.example\r\nTe: gzip\r\nUser-Agent: probe/1\r\nAccept-Encoding: "
      "br\r\n\r\n");
  std::string h = rec.Head();
  EXPECT_FALSE(HasField(h, "Te"));
  EXPECT_EQ(FieldOf(h, "User-Agent"), "probe/1");
  EXPECT_EQ(FieldOf(h, "Accept-Encoding"), "br");
}

TEST_F(Proxy, DispatchByHost) {
  Recorder rec;
  start({{"shop.example", rec.upstream.Port()}});
  struct Case {
    std::string request;
    std::string status;
  };
  // Port, letter case and a trailing dot do not affect the match. With an absolute target, the
  // host in the target decides and not the Host field, which is why the fourth row gives 200 and
  // the fifth 404. A well-formed but unknown name gives 404, while an IP literal, an underscore or
  // a missing host gives 400.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: shop.example:8080\r\n\r\n", "200"},
      {"GET / HTTP/1.1\r\nHost: SHOP.example\r\n\r\n", "200"},
      {"GET / HTTP/1.1\r\nHost: shop.example.\r\n\r\n", "200"},
      {"GET http://shop.example/x HTTP/1.1\r\nHost: api.example\r\n\r\n", "200"},
      {"GET http://api.example/x HTTP/1.1\r\nHost: shop.example\r\n\r\n", "404"},
      {"GET / HTTP/1.1\r\nHost: other.example\r\n\r\n", "404"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a_b.example\r\n\r\n", "400"},
      {"GET / HTTP/1.0\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    std::string res = sendRequest(c.request);
    // "HTTP/1.1 " is nine characters long, so the three from offset 9 are the status code.
    EXPECT_EQ(res.substr(9, 3), c.status) << c.request << "\n" << res;
  }
  // Only the routed requests reached the upstream, with the host text as received.
  ASSERT_EQ(rec.heads.size(), 4u);
  EXPECT_EQ(FieldOf(rec.Head(0), "Host"), "shop.example:8080");
  EXPECT_EQ(FieldOf(rec.Head(1), "Host"), "SHOP.example");
  // Index 3 is the request with the absolute target: its Host field said api.example, and the
  // upstream gets the target's host instead.
  EXPECT_EQ(FieldOf(rec.Head(3), "Host"), "shop.example");
}

TEST_F(Proxy, ErrorRepliesAreExact) {
  // With an empty route list even a valid host name is unknown, which gives the 404 below.
  start({});
  std::string res = sendRequest("GET / HTTP/1.1\r\nHost: nowhere.example\r\n\r\n");
  // The added 4 keeps the blank line, so head is a complete head for the field lookups.
  std::string head = res.substr(0, res.find("\r\n\r\n") + 4);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(FieldOf(head, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(FieldOf(head, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(BodyOf(res), "domain not configured\n");

  res = sendRequest("GET / HTTP/1.1\r\nHost: bad_host\r\n\r\n");
  EXPECT_EQ(res.substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(BodyOf(res), "invalid host\n");
  // Nothing is logged for 400 and 404: only the listening line.
  std::string err = agent_->Stderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(Proxy, UnreachableUpstreamGives502AndOneLogLine) {
  // Nothing in this test listens on this port, so the proxy's attempt to connect fails.
  std::uint16_t closed = FreePort();
  start({{"shop.example", closed}});
  std::string res = sendRequest("GET / HTTP/1.1\r\nHost: Shop.Example:80\r\n\r\n");
  EXPECT_EQ(res.substr(9, 3), "502");
  EXPECT_EQ(BodyOf(res), "upstream unavailable\n");
  std::string err = agent_->Stderr();
  // The log quotes the host as the client wrote it, with its case and port, next to the address
  // that was tried. The text after error= is left open.
  std::string want =
      "proxy error: host=\"Shop.Example:80\" target=\"127.0.0.1:" + std::to_string(closed) + "\" error=";
  EXPECT_NE(err.find(want), std::string::npos) << err;
}

// Both routes have the same name but lead to different upstreams, so the recorder that holds the
// request tells which entry was used.
TEST_F(Proxy, LastDuplicateRouteWins) {
  Recorder first, second;
  start({{"shop.example", first.upstream.Port()}, {"shop.example", second.upstream.Port()}});
  EXPECT_EQ(sendRequest("GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n").substr(9, 3), "200");
  // The request is recorded before it is answered, so once the client has its 200 both lists are
  // settled.
  EXPECT_TRUE(first.heads.empty());
  EXPECT_EQ(second.heads.size(), 1u);
}

TEST_F(Proxy, QueryCleanedOnTheWire) {
  Recorder rec;
  start({{"shop.example", rec.upstream.Port()}});
  // The cleaning rules are the query unit's; here only how the target is
  // put together from what they give (an untouched query is in the
  // rewritten request above): a cleaned query, and none at all.
  const std::pair<std::string, std::string> cases[] = {
      {"/p?b=2&a=1&c=%zz", "GET /p?a=1&b=2 HTTP/1.1"},
      {"/p?x=1;y=2", "GET /p HTTP/1.1"},
      {"/p?", "GET /p HTTP/1.1"},
  };
  // The index picks the case and the recorded head alike: requests go out one after another, and
  // the recorder appends them in that order.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    sendRequest("GET " + cases[i].first + " HTTP/1.1\r\nHost: shop.example\r\n\r\n");
    std::string h = rec.Head(i);
    // In the first case the pair with the broken escape, c=%zz, is gone and the rest comes out as
    // a=1&b=2. In the other two nothing is left, and the question mark goes too.
    EXPECT_EQ(h.substr(0, h.find("\r\n")), cases[i].second);
  }
}

// All values of a field in a raw head, joined by "|"; "" when it is absent.
std::string valuesOf(const std::string& head, const std::string& name) {
  std::string out;
  // Starts at the line break that ends the request or status line, so that line is not read as a
  // field.
  std::size_t pos = head.find("\r\n");
  // pos rests on the line break before the next line, so that line starts at pos + 2. The loop
  // ends when nothing follows the break.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t eol = head.find("\r\n", pos + 2);
    if (eol == std::string::npos) {
      break;
    }
    std::string line = head.substr(pos + 2, eol - pos - 2);
    pos = eol;
    auto colon = line.find(':');
    // Comparing the colon's position with the name's length first rules out longer and shorter
    // names, and also lines without a colon, where find gives npos. It also keeps std::equal
    // inside the line. The casts are needed because tolower is undefined for negative char values.
    if (colon != name.size() || !std::equal(name.begin(), name.end(), line.begin(), [](char x, char y) {
          return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
        })) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    // For a value of spaces alone the search gives npos, and erase then clears it all.
    value.erase(0, value.find_first_not_of(' '));
    // Two lines "X: 1" and "X: 2" give "1|2", so a field that was wrongly sent twice fails a
    // comparison with one value.
    if (!out.empty()) {
      out += "|";
    }
    out += value;
  }
  return out;
}

// Hop-by-hop fields stay on their own side of the proxy, both ways: the fixed
// names, the names a Connection field lists (on any of its lines), and never
// the framing or the Host, which are the proxy's own to write.
TEST_F(Proxy, HopByHopFieldsStayOnTheirSide) {
  using Want = std::vector<std::pair<std::string, std::string>>;  // field -> all its values, "" for none
  // One exchange and what each side should see of it: up is checked against the head the upstream
  // received, down against the head the client received.
  struct Row {
    std::string label;
    std::string request;   // the fields after Host, the blank line and the body
    std::string response;  // the upstream's fields after the status line, the blank line and the body
    Want up, down;
  };
  const std::string kOk = "Content-Length: 2\r\n\r\nok";
  // The same fields sent by the client and by the upstream, gone on the other side.
  auto both = [&](std::string label, const std::string& fields, const Want& want) {
    // On the way up the fields are followed by the blank line and no body; on the way down kOk
    // supplies the framing and a body. The same expectations serve both directions.
    return Row{std::move(label), fields + "\r\n", fields + kOk, want, want};
  };
  // A row's position is its identity: the client puts it in the path and the upstream uses it to
  // pick the response.
  const std::vector<Row> rows = {
      both("Connection", "Connection: X-Listed\r\nX-Listed: 1\r\n", {{"Connection", ""}, {"X-Listed", ""}}),
      both("Proxy-Connection", "Proxy-Connection: keep-alive\r\n", {{"Proxy-Connection", ""}}),
      both("Keep-Alive", "Keep-Alive: timeout=5\r\n", {{"Keep-Alive", ""}}),
      both("Proxy-Authenticate", "Proxy-Authenticate: Basic\r\n", {{"Proxy-Authenticate", ""}}),
      both("Proxy-Authorization", "Proxy-Authorization: Basic eA==\r\n", {{"Proxy-Authorization", ""}}),
      both("Te", "Te: gzip\r\n", {{"Te", ""}}),
      both("Upgrade", "Upgrade: h2c\r\n", {{"Upgrade", ""}}),
      // Trailer and Transfer-Encoding are written anew, once, for the framing each side uses.
      {"Trailer",
       "Trailer: X-T\r\n\r\n",
       "Trailer: X-T\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n\r\n",
       {{"Trailer", ""}},
       {{"Trailer", "X-T"}}},
      {"Transfer-Encoding",
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       {{"Transfer-Encoding", "chunked"}},
       {{"Transfer-Encoding", "chunked"}}},
      both("names on two Connection lines",
           "Connection: X-A\r\nConnection: x-b, X-C\r\nX-A: 1\r\nX-B: 1\r\nX-C: 1\r\n",
           {{"Connection", ""}, {"X-A", ""}, {"X-B", ""}, {"X-C", ""}}),
      {"framing and Host cannot be listed",
       "Connection: Content-Length, Host, Transfer-Encoding\r\nContent-Length: 5\r\n\r\nhello",
       "Connection: Content-Length, Transfer-Encoding\r\n" + kOk,
       {{"Content-Length", "5"}, {"Host", "shop.example"}, {"Transfer-Encoding", ""}},
       {}},  // the response's framing is the server's: any that carries the body
  };
  // Guards requests, which the upstream's handler fills and the test body reads.
  std::mutex mu;
  std::vector<std::string> requests;
  // The handler holds rows, mu and requests by reference, so they are declared before it and
  // outlive it.
  Upstream up([&](Peer& p) {
    for (;;) {
      std::string req = p.ReadRequest();
      if (req.empty()) {
        return;
      }
      // For "GET /3 HTTP/1.1" the text after the first slash starts with 3, and stoul stops at the
      // space.
      std::size_t row = std::stoul(req.substr(req.find('/') + 1));
      {
        std::lock_guard lock(mu);
        requests.push_back(req);
      }
      // X-Kept is an ordinary field sent in both directions. It shows that the proxy drops
      // particular fields and not the whole set.
      p.Write("HTTP/1.1 200 OK\r\nX-Kept: 1\r\n" + rows.at(row).response);
    }
  });
  start({{"shop.example", up.Port()}});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.label);
    // Everything after the first blank line, in raw form: empty for the rows without a body, and
    // the chunks with their size lines for the chunked row.
    const std::string body = row.request.substr(row.request.find("\r\n\r\n") + 4);
    std::string res = sendRequest(std::string(body.empty() ? "GET /" : "POST /") + std::to_string(i) +
                                  " HTTP/1.1\r\nHost: shop.example\r\nX-Kept: 1\r\n" + row.request);
    ASSERT_EQ(res.substr(9, 3), "200") << res;
    std::string got;
    {
      std::lock_guard lock(mu);
      // Exactly one request per turn may reach the upstream. A repeated or missing one would also
      // put requests[i] out of step with the row.
      ASSERT_EQ(requests.size(), i + 1);
      got = requests[i];
    }
    const std::string upHead = got.substr(0, got.find("\r\n\r\n") + 4);
    const std::string downHead = res.substr(0, res.find("\r\n\r\n") + 4);
    EXPECT_EQ(valuesOf(upHead, "X-Kept"), "1") << upHead;
    EXPECT_EQ(valuesOf(downHead, "X-Kept"), "1") << downHead;
    // valuesOf gives an empty string for an absent field, so an empty expectation means the field
    // must be gone.
    for (const auto& [name, want] : row.up) {
      EXPECT_EQ(valuesOf(upHead, name), want) << name << " in\n" << upHead;
    }
    for (const auto& [name, want] : row.down) {
      EXPECT_EQ(valuesOf(downHead, name), want) << name << " in\n" << downHead;
    }
    // The body arrives whole, in the framing the head announces.
    EXPECT_EQ(got.substr(upHead.size()), body);
    // A search and not an equality, because the body may still have chunk framing around the two
    // bytes.
    EXPECT_NE(BodyOf(res).find("ok"), std::string::npos) << res;
  }
}

std::string gzipped(const std::string& plain) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format, as Content-Encoding: gzip requires.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflate is called a single time, so the whole result must fit. The 64 spare bytes leave room
  // for the gzip wrapper, and the repeated letters packed below shrink far under this size.
  std::string out(plain.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer to the bytes really written; otherwise the padding zeros would count in the
  // Content-Length.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Expects well-formed chunks and stops at the zero chunk, so trailers are not part of the result.
// For "5\r\nhello\r\n0\r\n" the first size line ends at 1, the data starts at 3, and the next size
// line is at 1 + 2 + 5 + 2 = 10.
std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t p = 0;
  while (p < body.size()) {
    std::size_t eol = body.find("\r\n", p);
    // Chunk sizes are hexadecimal, hence base 16: "10" means sixteen bytes.
    std::size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
    if (n == 0) {
      break;
    }
    out += body.substr(eol + 2, n);
    p = eol + 2 + n + 2;
  }
  return out;
}

TEST_F(Proxy, GzipInflatedOnlyWhenTheProxyAskedForIt) {
  const std::string plain(5000, 'z');
  const std::string packed = gzipped(plain);
  Recorder rec("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
               std::to_string(packed.size()) + "\r\n\r\n" + packed);
  start({{"shop.example", rec.upstream.Port()}});

  // No Accept-Encoding here, so the proxy asks for gzip itself and must hand over plain bytes. The
  // upstream's length counts the packed bytes and no longer fits, so the response changes to
  // chunked.
  std::string res = sendRequest("GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
  EXPECT_FALSE(HasField(res, "Content-Encoding"));
  EXPECT_FALSE(HasField(res, "Content-Length"));
  EXPECT_EQ(FieldOf(res, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(dechunk(BodyOf(res)), plain);

  // Now the client asked for gzip itself, so the packed bytes, their encoding and their length
  // must pass untouched.
  res = sendRequest("GET / HTTP/1.1\r\nHost: shop.example\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(FieldOf(res, "Content-Encoding"), "gzip");
  EXPECT_EQ(FieldOf(res, "Content-Length"), std::to_string(packed.size()));
  EXPECT_EQ(BodyOf(res), packed);
}

TEST_F(Proxy, EventStreamIsFlushedPerWrite) {
  // The upstream sends each part only once the client has the one before,
  // and would wait longer than the client does: a part the proxy holds back
  // shows as a client read that times out.
  std::promise<void> headSeen, firstSeen;
  auto headSeenFuture = headSeen.get_future().share();
  auto firstSeenFuture = firstSeen.get_future().share();
  Upstream up([&](int fd) {
    // The Content-Type below has mixed case and a charset parameter, so recognising an event
    // stream must not depend on an exact match. The length of 22 covers two events of 11 bytes.
    ReadHead(fd);
    SendAll(
        fd,
        "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\nContent-Length: 22\r\n\r\n");
    // The wait has a limit so that a failing run ends. It is longer than the client's three
    // seconds, so a head that is held back times out at the client before the first event could
    // push it out.
    headSeenFuture.wait_for(10s);
    SendAll(fd, "data: one\n\n");
    firstSeenFuture.wait_for(10s);
    SendAll(fd, "data: two\n\n");
  });
  start({{"shop.example", up.Port()}});
  int fd = Dial(port_);
  timeval shortWait{3, 0};
  // Makes a blocked read on this socket give up after three seconds.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
  SendAll(fd, "GET /events HTTP/1.1\r\nHost: shop.example\r\n\r\n");
  std::string head = ReadHead(fd);
  // Releases the first event, now that the head has been read on its own.
  headSeen.set_value();
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200");
  std::string first = ReadN(fd, 11);
  firstSeen.set_value();
  EXPECT_EQ(first, "data: one\n\n");
  EXPECT_EQ(ReadN(fd, 11), "data: two\n\n");
  close(fd);
}

TEST_F(Proxy, TrailersReachTheClient) {
  Recorder rec(
      "HTTP/1.1 200 OK\r\nTrailer: X-Checksum\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n");
  start({{"shop.example", rec.upstream.Port()}});
  std::string res = sendRequest("GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
  EXPECT_EQ(FieldOf(res, "Trailer"), "X-Checksum");
  EXPECT_EQ(FieldOf(res, "Transfer-Encoding"), "chunked");
  std::string body = BodyOf(res);
  EXPECT_EQ(dechunk(body), "hello");
  // dechunk drops what follows the zero chunk, so the trailer is looked for in the raw body, right
  // after that chunk.
  EXPECT_NE(body.find("0\r\nX-Checksum: abc\r\n\r\n"), std::string::npos) << body;
}

TEST_F(Proxy, BrokenUpstreamBodyAbortsTheClientResponse) {
  Upstream up([](int fd) {
    ReadHead(fd);
    // Promises 100 bytes and sends 10. The shutdown then ends the stream 90 bytes short, which the
    // proxy cannot take for a normal end.
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    shutdown(fd, SHUT_RDWR);
  });
  start({{"shop.example", up.Port()}});
  int fd = Dial(port_);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
  std::string res = ReadAll(fd);  // the proxy closes the connection: ReadAll returns
  close(fd);
  // Cut off: whatever part of the response got out, the body is never complete.
  if (!res.empty()) {
    EXPECT_EQ(FieldOf(res, "Content-Length"), "100");
  }
  EXPECT_LT(BodyOf(res).size(), 100u);
  EXPECT_NE(agent_->Stderr().find("error reading upstream body"), std::string::npos) << agent_->Stderr();
}

TEST_F(Proxy, UpstreamConnectionsAreReused) {
  Recorder rec;
  start({{"shop.example", rec.upstream.Port()}});
  int fd = Dial(port_);
  for (int i = 0; i < 5; ++i) {
    SendAll(fd, "GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
    // Each response is read to its end before the next request goes out, so the requests do not
    // overlap and one upstream connection is enough.
    EXPECT_EQ(ReadResponse(fd).substr(9, 3), "200");
  }
  close(fd);
  // Five requests over one accepted connection: the proxy kept it open between them.
  EXPECT_EQ(rec.upstream.Accepted(), 1);
  EXPECT_EQ(rec.heads.size(), 5u);
}

TEST_F(Proxy, BodilessResponsesKeepTheirFraming) {
  struct Case {
    std::string method;
    std::string upstreamReply;
    std::string wantStatus;
    std::string wantLength;  // "" for none
  };
  const Case cases[] = {
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "200", "100"},
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n", "204", ""},
      {"GET", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", "304", ""},
      // A 304's length is that of the representation it stands for: kept.
      {"GET", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nContent-Length: 42\r\n\r\n", "304", "42"},
  };
  for (const auto& c : cases) {
    Recorder rec(c.upstreamReply);
    start({{"shop.example", rec.upstream.Port()}});
    int fd = Dial(port_);
    // Two requests on one connection: the second only parses if the first was framed right.
    for (int i = 0; i < 2; ++i) {
      SendAll(fd, c.method + " / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
      std::string res = ReadResponse(fd, c.method == "HEAD");
      EXPECT_EQ(res.substr(9, 3), c.wantStatus) << res;
      EXPECT_EQ(FieldOf(res, "Content-Length"), c.wantLength) << res;
      EXPECT_FALSE(HasField(res, "Transfer-Encoding")) << res;
      EXPECT_EQ(BodyOf(res), "");
    }
    close(fd);
    agent_.reset();
  }
}

// The whole head the client reads, byte for byte, from an upstream head
// with fields in every form: lines that pass as they came, lines written
// anew (no space, more white space, a fold), hop-by-hop fields cut between
// them, the framing the server's own.
TEST_F(Proxy, ResponseHeadReachesTheClientByteForByte) {
  Recorder rec(
      "HTTP/1.1 200 OK\r\n"
      "Server: s\r\n"
      "Connection: keep-alive, X-Hop\r\n"
      "Date: Sat, 02 Jan 2027 12:00:00 GMT\r\n"
      "X-A:1\r\n"
      "X-Hop: 1\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 2\r\n"
      "X-B:  two  \r\n"
      "X-Folded: a\r\n b\r\n"
      "Keep-Alive: timeout=5\r\n"
      "X-C: c\r\n"
      "ETag: \"e\"\r\n"
      "\r\n"
      "ok");
  start({{"shop.example", rec.upstream.Port()}});
  const std::string res = sendRequest("GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
  EXPECT_EQ(res,
            "HTTP/1.1 200 OK\r\n"
            "Server: s\r\n"
            "Date: Sat, 02 Jan 2027 12:00:00 GMT\r\n"
            "X-A: 1\r\n"
            "Content-Type: text/plain\r\n"
            "X-B: two\r\n"
            "X-Folded: a b\r\n"
            "X-C: c\r\n"
            "ETag: \"e\"\r\n"
            "Content-Length: 2\r\n"
            "\r\n"
            "ok");
}

// Equal lengths from the upstream, as a list or repeated, frame its body
// once; the client gets one framing of the agent's own: the length where
// the first field is a plain number, else chunks.
TEST_F(Proxy, UpstreamsEqualLengthsReachTheClientFramedOnce) {
  struct Case {
    const char* name;
    std::string lengths;
    std::string want;  // the client's response past the Date field
  } cases[] = {
      {"repeated", "Content-Length: 5\r\nContent-Length: 5\r\n", "Content-Length: 5\r\n\r\nhello"},
      {"a list", "Content-Length: 5, 5\r\n", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec("HTTP/1.1 200 OK\r\nDate: Sat, 02 Jan 2027 12:00:00 GMT\r\n" + c.lengths + "\r\nhello");
    start({{"shop.example", rec.upstream.Port()}});
    int fd = Dial(port_);
    // Twice on one connection: the second answer only parses if the first was framed right.
    for (int i = 0; i < 2; ++i) {
      SendAll(fd, "GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
      EXPECT_EQ(ReadResponse(fd), "HTTP/1.1 200 OK\r\nDate: Sat, 02 Jan 2027 12:00:00 GMT\r\n" + c.want);
    }
    close(fd);
    agent_.reset();
  }
}

TEST_F(Proxy, CurlThroughTheProxy) {
  Recorder rec("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nhello\n");
  start({{"shop.example", rec.upstream.Port()}});
  // Runs through a shell and needs curl on the path. The time limit keeps a stuck transfer from
  // hanging the test, and -sS drops the progress display but still shows errors.
  std::string cmd =
      "curl -sS --max-time 10 -H 'Host: shop.example' http://127.0.0.1:" + std::to_string(port_) + "/curl";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  std::string out;
  while (fgets(buf, sizeof buf, p)) {
    out += buf;
  }
  // pclose gives the command's wait status, and zero means that curl itself reported success.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, "hello\n");
  EXPECT_NE(FieldOf(rec.Head(), "User-Agent").find("curl/"), std::string::npos);
}

}  // namespace
}  // namespace e2e
