/*
 * Starts a real server for each test, talks to it over plain client sockets and compares the raw
 * response bytes, so framing, order and connection closing are checked as a client sees them. The
 * usual path is: a handler coroutine is given to TestServer, a RawClient sends literal request
 * text, and ReadAll or ReadUntil collects the answer. Handlers run apart from the test's thread,
 * so results come back through the response itself, atomics, promises or a locked vector. Whatever
 * a handler captures by reference is declared before the server, so the server is destroyed first.
 * Table-driven tests open a fresh connection per case.
 */
#include <atomic>
#include <future>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/platform/http/server/server_test_util.hpp"

namespace {

using namespace httptest;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using platform::http::Header;

// Suspends the coroutine rather than blocking the thread it runs on, so a server thread can go on
// with other connections. The timer's error arrives in a tuple that is dropped, so a cancelled
// wait just ends early and does not throw.
Task<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Collects the body over repeated reads until one yields 0 bytes. The default buffer of 3 bytes is
// small on purpose of coverage: "hello" cannot fit in one read, so a handler using it also
// exercises resuming within a body.
Task<std::string> readBody(Request& r, std::size_t chunk = 3) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = co_await r.body->Read(buf);
    if (!n) {
      // A failed read is returned as text and the bytes gathered so far are dropped; handlers echo
      // this string, so the failure shows up in the compared response.
      std::string err = "error: " + n.error().Message();
      co_return err;
    }
    if (*n == 0) {
      co_return out;
    }
    // A read may fill less than the buffer; bytes past *n are left from earlier reads and must not
    // be copied.
    out.append(buf.data(), *n);
  }
}

// Drops the result of Write, for handlers that do not care whether it failed. The view is not
// copied here, so the caller's string has to live until the co_await is done; a temporary in the
// awaiting expression does.
Task<void> text(ResponseWriter& w, std::string_view s) { co_await w.Write(s); }

// The part of a response after its head.
std::string bodyOf(const std::string& resp) {
  // Cuts at the first empty line only. Chunk lines stay in the result, and if an interim 1xx head
  // came first, the final head would be part of it too. A response with no complete head gives "".
  auto at = resp.find("\r\n\r\n");
  return at == std::string::npos ? "" : resp.substr(at + 4);
}

// Sends an absolute target together with a different Host field, to show which of the two fills
// the request's host and how the target is split.
TEST(ServerTest, RequestFieldsFromTarget) {
  std::promise<Request> seen;
  TestServer srv([&](ResponseWriter&, Request& r) -> Task<void> {
    // The copy outlives the handler, so its body and cancel members are cleared first and only
    // plain values reach the test's thread.
    Request copy = r;
    copy.body = nullptr;
    copy.cancel = nullptr;
    // A promise takes one value, so this handler suits exactly one request.
    seen.set_value(copy);
    co_return;
  });
  RawClient c(srv.Port());
  c.Send(
      "GET http://example.com:8080/p/a%20b?q=1&r HTTP/1.1\r\nHost: other\r\nX-A: 1\r\n"
      "Connection: close\r\n\r\n");
  c.ReadAll();
  auto r = seen.get_future().get();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "http://example.com:8080/p/a%20b?q=1&r");
  // The target's authority, port included, wins over "Host: other".
  EXPECT_EQ(r.host, "example.com:8080");
  // The path keeps its escape: %20 is not decoded to a space.
  EXPECT_EQ(r.path, "/p/a%20b");
  EXPECT_TRUE(r.hasQuery);
  EXPECT_EQ(r.rawQuery, "q=1&r");
  EXPECT_EQ(r.version, 11u);
  ASSERT_NE(r.header.Get("X-A"), nullptr);
  // Set as "X-A" and found as "x-a": field names are looked up without regard to case.
  EXPECT_EQ(*r.header.Get("x-a"), "1");
  // rfind with position 0 is a prefix test. The client's port varies from run to run, so just the
  // address and colon are compared.
  EXPECT_EQ(r.remoteAddr.rfind("127.0.0.1:", 0), 0u) << r.remoteAddr;
}

TEST(ServerTest, HostFieldAndHttp10WithoutHost) {
  // Filled on the server's side and read by the test, hence the mutex on both sides. The handler
  // never suspends while holding the lock.
  std::vector<std::string> hosts;
  std::mutex mu;
  TestServer srv([&](ResponseWriter&, Request& r) -> Task<void> {
    std::lock_guard lock(mu);
    // One string per request, "host|path|q" or "host|path|-", so a single vector comparison covers
    // the fields and the order of the requests.
    hosts.push_back(r.host + "|" + r.path + "|" + (r.hasQuery ? "q" : "-"));
    co_return;
  });
  {
    RawClient c(srv.Port());
    c.Send("GET /x HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.ReadAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  {
    RawClient c(srv.Port());
    // HTTP/1.0 may leave Host out, which gives an empty host. A bare "?" still counts as a query,
    // so the entry is "|/y|q". The status line says HTTP/1.1 even to this client.
    c.Send("GET /y? HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.ReadAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(hosts, (std::vector<std::string>{"a.example|/x|-", "|/y|q"}));
}

// Requests whose framing, host, version or target is in doubt must be refused before a handler
// sees them. The connection has to end as well: when the body's length is unclear, so is the place
// where the next request would start.
TEST(ServerTest, MalformedRequestsGet400AndClose) {
  struct Case {
    const char* name;
    std::string request;
  };
  // The length and coding cases come in both field orders, and codings both in one field and
  // spread over two, so a check that looks at just the first or last field would fail here. "3x"
  // must not be read as 3.
  const std::vector<Case> cases = {
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked and length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 3\r\n\r\n0\r\n\r\n"},
      {"other coding and length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n"
       "Content-Length: 3\r\n\r\nabc"},
      {"coding not ending in chunked",
       "POST / HTTP/1.1\r\nHost: a\r\n"
       "Transfer-Encoding: chunked, gzip\r\n\r\n"},
      {"other coding before chunked",
       "POST / HTTP/1.1\r\nHost: a\r\n"
       "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"other coding in a field of its own",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n"
       "Content-Length: 4\r\n\r\nabcd"},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3x\r\n\r\nabc"},
      {"no host", "GET / HTTP/1.1\r\n\r\n"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n"},
      {"host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n"},
      {"version 2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n"},
      {"version 1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n"},
      {"garbage line", "HELLO\r\n\r\n"},
      {"relative target", "GET abc HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
      {"absolute target with a quote in its host", "GET http://a\"b/ HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"absolute target with a brace in its host", "GET https://a{b}:80/x HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"absolute target with a high byte in its host",
       "GET http://caf\xc3\xa9?q HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  std::atomic<int> called{0};
  TestServer srv([&](ResponseWriter&, Request&) -> Task<void> {
    ++called;
    co_return;
  });
  for (const auto& tc : cases) {
    RawClient c(srv.Port());
    c.Send(tc.request);
    bool closed = false;
    auto resp = c.ReadAll(&closed);
    // The prefix test pins the full status line, and the case name tells which row of the table
    // failed.
    EXPECT_EQ(resp.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << tc.name << ": " << resp;
    EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << tc.name;
    EXPECT_TRUE(closed) << tc.name;
  }
  // Checked once after the loop: a single call for any of the cases is enough to fail.
  EXPECT_EQ(called.load(), 0);
}

// The host of an absolute target is held to the Host field's bytes: each
// byte a target may carry but a host may not gets the same answer in
// either place, and the handler is not called.
TEST(ServerTest, AbsoluteTargetHostHasTheHostFieldsBytes) {
  std::atomic<int> called{0};
  TestServer srv([&](ResponseWriter& w, Request& r) -> Task<void> {
    ++called;
    co_await w.Write(r.host);
  });
  // Folds the response and whether the connection ended into one string, so one comparison covers
  // both.
  auto answer = [&](const std::string& request) {
    RawClient c(srv.Port());
    c.Send(request);
    bool closed = false;
    std::string resp = c.ReadAll(&closed);
    return resp + (closed ? "|closed" : "|open");
  };
  // Iterating a string_view visits the raw bytes, including the two above 0x7f, which no text
  // encoding touches.
  for (char bad : std::string_view("\"<>\\^`{|}\x80\xff")) {
    const std::string host = std::string("a") + bad + "b";
    // The step through unsigned char makes the trace for 0xff read 255 also where char is signed,
    // not -1.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(bad)));
    const std::string viaField = answer("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(viaField.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << viaField;
    // The Host field here is valid, so the refusal can come only from the target's host. It must
    // match the answer to the bad field in full.
    EXPECT_EQ(answer("GET http://" + host + "/p HTTP/1.1\r\nHost: a\r\n\r\n"), viaField);
    // The same host with no path after it and no Host field at all, so the end of the host is
    // found at the end of the target.
    EXPECT_EQ(answer("GET http://" + host + " HTTP/1.0\r\n\r\n"), viaField);
  }
  EXPECT_EQ(called.load(), 0);
  // The bytes a host may hold still pass in an absolute target.
  const std::string ok =
      answer("GET http://u@a-b.c_d~!$&'()*+,;=%41:80/p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The handler echoes the host as the body, and the body is the last thing received, so "|closed"
  // follows it directly. User part, port and the undecoded %41 must be there unchanged.
  EXPECT_NE(ok.find("u@a-b.c_d~!$&'()*+,;=%41:80|closed"), std::string::npos) << ok;
}

// Empty lines before a request line are skipped, a few of them, also when
// they arrive apart or between pipelined requests; past the bound, and for
// anything but CRLF, the answer is the 400 it always was.
TEST(ServerTest, EmptyLinesBeforeARequestLineAreSkippedUpToABound) {
  // Carries "Connection: close", so the connection ends after this request and ReadAll can return.
  const std::string get = "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after another, a moment apart
    std::string want;                 // the bodies answered, or "400"
  };
  // In the pipelined case one empty line follows "hello" and two follow the head of /b; the
  // skipping must not take bytes that belong to the body. The last case shows that a request
  // answered before the bound is passed keeps its answer: "/a400".
  const std::vector<Case> cases = {
      {"one", {"\r\n" + get}, "/x"},
      {"eight", {"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n" + get}, "/x"},
      {"split inside a line end", {"\r\n\r", "\n" + get}, "/x"},
      {"alone before the request", {"\r\n", get}, "/x"},
      {"between pipelined requests",
       {"POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello\r\n"
        "GET /b HTTP/1.1\r\nHost: a\r\n\r\n\r\n\r\n" +
        get},
       "/a/b/x"},
      {"past the bound", {"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n" + get}, "400"},
      {"bare LF", {"\n" + get}, "400"},
      {"CR without LF", {"\r" + get}, "400"},
      {"white space", {" \r\n" + get}, "400"},
      {"after a request, past the bound",
       {"GET /a HTTP/1.1\r\nHost: a\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n" + get},
       "/a400"},
  };
  TestServer srv([](ResponseWriter& w, Request& r) -> Task<void> { co_await text(w, r.path); });
  for (const auto& tc : cases) {
    RawClient c(srv.Port());
    for (std::size_t i = 0; i < tc.pieces.size(); ++i) {
      if (i > 0) {
        // Without the pause the pieces could arrive in one read, and the split inside CRLF would
        // not be exercised.
        std::this_thread::sleep_for(50ms);
      }
      c.Send(tc.pieces[i]);
    }
    bool closed = false;
    auto resp = c.ReadAll(&closed);
    EXPECT_TRUE(closed) << tc.name;
    std::string got;
    // Walks the responses by their status lines and joins their bodies, with "400" standing in for
    // a refusal. This works because no body here contains "HTTP/1.1 ".
    for (auto at = resp.find("HTTP/1.1 "); at != std::string::npos; at = resp.find("HTTP/1.1 ", at + 1)) {
      if (resp.compare(at, 12, "HTTP/1.1 400") == 0) {
        got += "400";
        continue;
      }
      auto bodyAt = resp.find("\r\n\r\n", at) + 4;
      // For the last response the second find gives npos; npos - bodyAt is then a huge length,
      // which substr cuts to what is left.
      got += resp.substr(bodyAt, resp.find("HTTP/1.1 ", bodyAt) - bodyAt);
    }
    EXPECT_EQ(got, tc.want) << tc.name << ": " << resp;
  }
}

TEST(ServerTest, HeadBeyondLimitGets431) {
  TestServer srv([](ResponseWriter&, Request&) -> Task<void> { co_return; },
                 [](auto& s) { s.maxHeaderBytes = 1024; });
  RawClient c(srv.Port());
  // The field alone is far over the 1024 bytes allowed, so the head passes the limit before its
  // end arrives.
  c.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(8000, 'x') + "\r\n\r\n");
  auto resp = c.ReadAll();
  EXPECT_EQ(resp.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << resp;

  // A head just within the limit is served.
  RawClient ok(srv.Port());
  // This head is 955 bytes: 44 for the request line, Host and Connection, 7 for "X-Big: ", 900 for
  // the value and 4 for the two line ends. That is below 1024 with the whole head counted.
  ok.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nX-Big: " + std::string(900, 'x') + "\r\n\r\n");
  EXPECT_EQ(ok.ReadAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(ServerTest, TimeOuts) {
  TestServer srv([](ResponseWriter& w, Request&) -> Task<void> { co_await text(w, "hi"); },
                 [](auto& s) {
                   // Both limits are short, so the three ways a connection can stall below end
                   // well within the client's own wait.
                   s.readHeaderTimeout = 300ms;
                   s.idleTimeout = 300ms;
                 });
  {
    // An incomplete head: closed without a response.
    RawClient c(srv.Port());
    // The empty line that ends a head is missing, so the server goes on waiting for fields until
    // the header time-out.
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n");
    bool closed = false;
    EXPECT_EQ(c.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
  }
  {
    // Nothing sent at all.
    RawClient c(srv.Port());
    bool closed = false;
    EXPECT_EQ(c.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
  }
  {
    // A kept-alive connection is served, then closed once idle.
    RawClient c(srv.Port());
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    bool closed = false;
    auto resp = c.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(bodyOf(resp), "hi");
    // When the response went out the connection was still meant to be reused, so its head must not
    // announce a close; the later end comes from the idle time-out alone.
    EXPECT_EQ(resp.find("Connection: close"), std::string::npos);
  }
}

TEST(ServerTest, HeaderTimeOutOfKeptAliveRequestRunsFromItsFirstByte) {
  TestServer srv([](ResponseWriter& w, Request&) -> Task<void> { co_await text(w, "hi"); },
                 [](auto& s) {
                   // The two limits are far apart so that the tests below can tell them apart: a
                   // close within a few hundred milliseconds can come only from the header
                   // time-out, not from the idle one.
                   s.readHeaderTimeout = 300ms;
                   s.idleTimeout = 60s;
                 });
  RawClient c(srv.Port());
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // Reads the first answer off the socket, so that the later ReadAll expects an empty string.
  auto first = c.ReadUntil("\r\n\r\nhi");
  EXPECT_NE(first.find("\r\n\r\nhi"), std::string::npos) << first;
  std::this_thread::sleep_for(400ms);  // idle longer than the header time-out: still open
  // The first byte of this unfinished head ends the idle phase and starts the 300 ms for the
  // header.
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n");
  bool closed = false;
  EXPECT_EQ(c.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
}

// The target "*" names the server as a whole and no resource, so the server answers by itself with
// an empty 200 and the handler stays uncalled.
TEST(ServerTest, OptionsAsteriskAnsweredByServer) {
  std::atomic<int> called{0};
  TestServer srv([&](ResponseWriter&, Request&) -> Task<void> {
    ++called;
    co_return;
  });
  RawClient c(srv.Port());
  c.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  auto resp = c.ReadAll();
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
  // The leading line end ties the match to the start of a field line.
  EXPECT_NE(resp.find("\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(resp.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(bodyOf(resp), "");
  EXPECT_EQ(called.load(), 0);
}

TEST(ServerTest, PipelinedRequestsAnsweredInOrder) {
  TestServer srv([](ResponseWriter& w, Request& r) -> Task<void> {
    // The first answer takes longest: order must still hold.
    if (r.path == "/a") {
      // Were requests handled side by side, /b to /d would overtake this answer and the positions
      // compared below would be out of order.
      co_await sleep(100ms);
    }
    // Reading the body to its end is what makes the length and the chunked framing visible in the
    // reply: "/c=xy;" has no trace of the chunk lines.
    auto body = co_await readBody(r);
    std::string reply = r.path + "=" + body + ";";
    co_await text(w, reply);
  });
  RawClient c(srv.Port());
  // One send carries all four requests, with no body, a counted body and a chunked one among them,
  // so the end of each has to be found exactly for the next to parse.
  c.Send(
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"
      "GET /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto resp = c.ReadAll();
  EXPECT_EQ(Count(resp, "HTTP/1.1 200 OK"), 4);
  auto a = resp.find("/a=;"), b = resp.find("/b=hello;"), cc = resp.find("/c=xy;"), d = resp.find("/d=;");
  // Only d needs its own check. A missing reply has position npos, the largest value, so a missing
  // a, b or c fails its "less than" below, while a missing d would pass as the greatest.
  ASSERT_NE(d, std::string::npos) << resp;
  EXPECT_LT(a, b);
  EXPECT_LT(b, cc);
  EXPECT_LT(cc, d);
}

// A kept-alive connection idle past a second parks, giving up its buffers:
// what comes next (a head larger than the first read with a pipelined
// request behind it) is served whole, and the idle time-out still ends it.
TEST(ServerTest, LongIdleConnectionServesWhatComesNext) {
  TestServer srv(
      [](ResponseWriter& w, Request& r) -> Task<void> {
        // Get gives a null pointer for an absent field; that is reported as size 0, as in
        // "/first=0,;".
        const std::string_view* pad = r.header.Get("X-Pad");
        auto body = co_await readBody(r);
        co_await text(w, r.path + "=" + std::to_string(pad ? pad->size() : 0) + "," + body + ";");
      },
      [](platform::http::ServerSettings& s) { s.idleTimeout = 2500ms; });
  RawClient c(srv.Port());
  c.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadUntil("/first=0,;").find("/first=0,;"), std::string::npos);
  // Longer than the second after which the connection parks and shorter than the 2500 ms at which
  // it would be closed.
  std::this_thread::sleep_for(1300ms);
  // The padded head and the request behind it leave in one send, so bytes of the second request
  // may be read together with the first and must survive the change of buffers.
  c.Send("GET /big HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(3000, 'p') +
         "\r\n\r\n"
         "POST /next HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  auto resp = c.ReadUntil("/next=0,hello;");
  EXPECT_NE(resp.find("/big=3000,;"), std::string::npos) << resp;
  EXPECT_NE(resp.find("/next=0,hello;"), std::string::npos) << resp;
  const auto idleFrom = std::chrono::steady_clock::now();
  bool closed = false;
  c.ReadAll(&closed);
  EXPECT_TRUE(closed);
  // The idle clock starts over after the last answer, so the end is due about 2.5 s on; the rest
  // up to 4 s is slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - idleFrom, 4s);
}

// Body bytes that came with the head are at hand without waiting, decoded
// as Read decodes them; what comes later, the end of the body and a
// "100 Continue" owed are left to Read.
TEST(ServerTest, BodyBytesThatCameWithTheHeadAreAtHand) {
  struct Case {
    const char* name;
    std::string request;  // sent whole, before the handler looks
    std::string later;    // sent once the handler has looked
    std::string atHand;
    std::string rest;
  };
  // The chunked case holds back its second chunk and the last one, and expects the first already
  // free of its chunk line. The two cases with nothing at hand must give an empty string, not an
  // error or a wait.
  const std::vector<Case> cases = {
      {"length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhello", "world", "hello", "world"},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "5\r\nworld\r\n0\r\n\r\n", "hello", "world"},
      {"nothing yet", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "hello", "", "hello"},
      {"continue owed", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "hello", "", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A promise is good for one use, so it and the server are made anew for each case.
    std::promise<void> looked;
    TestServer srv([&](ResponseWriter& w, Request& r) -> Task<void> {
      std::string atHand(64, '\0');
      // ReadBuffered is called without co_await and returns a count; the resize cuts the 64-byte
      // buffer down to the bytes it delivered.
      atHand.resize(r.body->ReadBuffered(atHand));
      // Signals after the look and before the first waiting read. If the client sent the later
      // bytes sooner, they might be at hand too and the split would depend on timing.
      looked.set_value();
      auto rest = co_await readBody(r, 64);
      co_await text(w, "[" + atHand + "|" + rest + "]");
    });
    RawClient client(srv.Port());
    client.Send(c.request);
    looked.get_future().wait();
    client.Send(c.later);
    // The connection stays open, so the closing bracket marks the end of the reply. In the
    // "continue owed" case an interim head may precede it, which is why the text is searched for
    // and not compared whole.
    auto resp = client.ReadUntil("]");
    EXPECT_NE(resp.find("[" + c.atHand + "|" + c.rest + "]"), std::string::npos) << resp;
  }
}

// Parked connections share one timer per thread for their idle time-outs:
// each ends at its own, and one that is due leaves the others parked and
// ready to serve.
TEST(ServerTest, ParkedConnectionsEachEndAtTheirOwnIdleTimeOut) {
  TestServer srv([](ResponseWriter& w, Request& r) -> Task<void> { co_await text(w, r.path + ";"); },
                 [](platform::http::ServerSettings& s) {
                   s.idleTimeout = 2000ms;
                   s.threads = 1;  // both on one parked list
                 });
  using Clock = std::chrono::steady_clock;
  RawClient a(srv.Port());
  RawClient b(srv.Port());
  a.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(a.ReadUntil("/a;").find("/a;"), std::string::npos);
  // Taken once the client has the reply, slightly after the server began to count; the lower bound
  // of 1800 ms for a 2000 ms time-out allows for that difference.
  const auto aIdle = Clock::now();
  // Sets the two deadlines 800 ms apart, so closing both connections together would be noticed.
  std::this_thread::sleep_for(800ms);
  b.Send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(b.ReadUntil("/b;").find("/b;"), std::string::npos);

  bool closed = false;
  EXPECT_EQ(a.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_GT(Clock::now() - aIdle, 1800ms);
  EXPECT_LT(Clock::now() - aIdle, 3000ms);

  // b, parked as well, is due 800 ms later: still there, and served.
  b.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(b.ReadUntil("/again;").find("/again;"), std::string::npos);
  // Serving /again restarts b's idle time, so its end is measured from here and not from the /b
  // reply.
  const auto bIdle = Clock::now();
  EXPECT_EQ(b.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_GT(Clock::now() - bIdle, 1800ms);
  EXPECT_LT(Clock::now() - bIdle, 3000ms);
}

// A parked connection keeps its place under the connection cap: a new
// client waits until the parked one's idle time-out gives the place back.
TEST(ServerTest, ParkedConnectionKeepsItsPlaceUnderTheCap) {
  TestServer srv([](ResponseWriter& w, Request& r) -> Task<void> { co_await text(w, r.path + ";"); },
                 [](platform::http::ServerSettings& s) {
                   s.idleTimeout = 2000ms;
                   // With a single place, b can be served only once a has given its place up.
                   s.maxConnections = 1;
                 });
  using Clock = std::chrono::steady_clock;
  RawClient a(srv.Port());
  a.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(a.ReadUntil("/a;").find("/a;"), std::string::npos);
  const auto aIdle = Clock::now();
  std::this_thread::sleep_for(1300ms);  // a has parked
  RawClient b(srv.Port());              // waits in the listen queue
  b.Send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  // About 700 ms of a's idle time are left when b connects, so this read spans the wait.
  EXPECT_NE(b.ReadUntil("/b;").find("/b;"), std::string::npos);
  // A parked connection that no longer counted toward the cap would let b through at about 1300 ms
  // and fail this check.
  EXPECT_GT(Clock::now() - aIdle, 1800ms);
  bool closed = false;
  EXPECT_EQ(a.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
}

// An idle time-out that falls due together with the moment a connection
// would park ends the connection; it does not park it.
TEST(ServerTest, IdleTimeOutAtTheParkingMomentEndsTheConnection) {
  TestServer srv([](ResponseWriter& w, Request&) -> Task<void> { co_await text(w, "ok"); },
                 [](platform::http::ServerSettings& s) { s.idleTimeout = 1000ms; });
  RawClient c(srv.Port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadUntil("ok").find("ok"), std::string::npos);
  const auto idleFrom = std::chrono::steady_clock::now();
  bool closed = false;
  c.ReadAll(&closed);
  EXPECT_TRUE(closed);
  // Allows 1.5 s beyond the time-out; a connection that had parked without a deadline would still
  // be open.
  EXPECT_LT(std::chrono::steady_clock::now() - idleFrom, 2500ms);
}

// The table fixes how the server chooses between a length, chunks and closing the connection,
// depending on what the handler declared, when the head had to leave, the protocol version, the
// method and the status.
TEST(ServerTest, ResponseFraming) {
  // Texts in present and absent are looked up in the head only, while body is compared with the
  // raw bytes after it, chunk lines included.
  struct Case {
    const char* name;
    std::string request;
    std::function<Task<void>(ResponseWriter&)> handler;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"short body gets a length",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> { co_await text(w, "hello"); },
       {"Content-Length: 5\r\n", "Date: ", "Connection: close\r\n"},
       {"Transfer-Encoding"},
       "hello"},
      {"empty body gets length 0",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter&) -> Task<void> { co_return; },
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n"},
       {"Transfer-Encoding"},
       ""},
      {"flushed body is chunked",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         co_await text(w, "abc");
         // The flush sends the head while the total is still unknown, so no length can be given.
         // What was written before it and what comes after become separate chunks of 3 and 2
         // bytes.
         co_await w.Flush();
         co_await text(w, "de");
       },
       {"Transfer-Encoding: chunked\r\n"},
       {"Content-Length"},
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"large body is chunked",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         // The body is too large to be held back until the handler returns, so the head leaves
         // without a length. 40000 is 9c40 in hex, the size on its single chunk line.
         std::string big(40000, 'z');
         co_await text(w, big);
       },
       {"Transfer-Encoding: chunked\r\n"},
       {"Content-Length"},
       "9c40\r\n" + std::string(40000, 'z') + "\r\n0\r\n\r\n"},
      {"declared length kept, handler coding dropped",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         // A length set by the handler settles the framing, so even a flush in the middle needs no
         // chunks; the two writes of 2 bytes add up to the declared 4. The handler's
         // Transfer-Encoding is left out, since both fields together would contradict each other.
         w.GetHeader().Set("Content-Length", "4");
         w.GetHeader().Set("Transfer-Encoding", "chunked");
         co_await text(w, "ab");
         co_await w.Flush();
         co_await text(w, "cd");
       },
       {"Content-Length: 4\r\n"},
       {"Transfer-Encoding"},
       "abcd"},
      {"trailer at the end makes it chunked",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         co_await text(w, "abc");
         // Set after the write but before the head has left, so the server can still choose
         // chunks, the framing that has room for fields after the body.
         w.Trailer().Set("X-Sum", "42");
       },
       {"Transfer-Encoding: chunked\r\n"},
       {"Content-Length"},
       "3\r\nabc\r\n0\r\nX-Sum: 42\r\n\r\n"},
      {"declared trailer makes even a short body chunked",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         // Announcing the trailer rules out a plain length from the start, although the 2-byte
         // body would be short enough for one.
         w.GetHeader().Set("Trailer", "X-Sum");
         co_await text(w, "ab");
         w.Trailer().Set("X-Sum", "7");
       },
       {"Transfer-Encoding: chunked\r\n", "Trailer: X-Sum\r\n"},
       {"Content-Length"},
       "2\r\nab\r\n0\r\nX-Sum: 7\r\n\r\n"},
      {"trailer fields with a bad name or value left out",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         co_await text(w, "ab");
         w.Trailer().Add("X-A", "1");
         w.Trailer().Add("Bad Name", "x");
         // Sent as it is, this value would add a field of its own. In a trailer such a field is
         // dropped whole, unlike a header value, whose line breaks turn into spaces.
         w.Trailer().Add("X-Evil", "a\r\nInjected: 1");
         // The explicit length 3 keeps the zero byte and the "b"; a view built from the literal
         // alone would stop after "a".
         w.Trailer().Add("X-Nul", std::string_view("a\0b", 3));
         w.Trailer().Add("X-B", "2");
       },
       {"Transfer-Encoding: chunked\r\n"},
       {"Content-Length"},
       "2\r\nab\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
      {"error reply",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         // This length belongs to a body that is not sent. ReplyError replaces it with 9, for the
         // 8 characters of "no route" and a line end, and leaves unrelated fields such as X-Kept
         // in place.
         w.GetHeader().Set("Content-Length", "99");
         w.GetHeader().Set("X-Kept", "1");
         co_await platform::http::ReplyError(w, "no route", 404);
       },
       {"HTTP/1.1 404 Not Found\r\n", "Content-Type: text/plain; charset=utf-8\r\n",
        "X-Content-Type-Options: nosniff\r\n", "X-Kept: 1\r\n", "Content-Length: 9\r\n"},
       {"99"},
       "no route\n"},
      {"HTTP/1.0 streamed body is close-delimited",
       "GET / HTTP/1.0\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         // The head leaves with no length known, and HTTP/1.0 has no chunks, so the end of the
         // connection is what marks the end of the body.
         co_await w.Flush();
         co_await text(w, "abc");
       },
       {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n"},
       {"Transfer-Encoding", "Content-Length"},
       "abc"},
      {"HEAD keeps the declared length, sends no body",
       "HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         // Nothing is written, yet the length stands: for HEAD it tells what a GET would bring,
         // and is no promise of bytes to follow.
         w.GetHeader().Set("Content-Length", "10");
         co_return;
       },
       {"Content-Length: 10\r\n"},
       {"Transfer-Encoding"},
       ""},
      {"HEAD with a written body gets its length",
       "HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> { co_await text(w, "hello"); },
       {"Content-Length: 5\r\n"},
       {"Transfer-Encoding"},
       ""},
      {"204 has no body and no framing",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         // A 204 carries no body, so the byte written after it must not reach the client, and
         // neither framing field may appear.
         co_await w.WriteHeader(204);
         auto err = co_await w.Write(std::string_view("x"));
         if (!err) {
           co_await w.Write(std::string_view("write was accepted"));
         }
       },
       {"HTTP/1.1 204 No Content\r\n"},
       {"Transfer-Encoding", "Content-Length"},
       ""},
      {"304 keeps the handler's length, sends no body",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         // As with HEAD, the length describes the representation and not bytes that follow, so it
         // is kept although the body is empty.
         w.GetHeader().Set("Content-Length", "1234");
         w.GetHeader().Set("ETag", "\"v1\"");
         co_await w.WriteHeader(304);
       },
       {"HTTP/1.1 304 Not Modified\r\n", "Content-Length: 1234\r\n", "ETag: \"v1\"\r\n"},
       {"Transfer-Encoding"},
       ""},
      {"own Date kept",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         // The value is passed on as given, without being parsed as a date, and no second Date is
         // put beside it.
         w.GetHeader().Set("Date", "yesterday");
         co_return;
       },
       {"Date: yesterday\r\n"},
       {},
       ""},
      {"line breaks in values cannot forge fields",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         // CR and LF each become one space, hence the two spaces in "1  X-Evil: 2". The name may
         // occur within the value but not at the start of a line.
         w.GetHeader().Set("X-A", "1\r\nX-Evil: 2");
         co_return;
       },
       {"X-A: 1  X-Evil: 2\r\n"},
       {"\r\nX-Evil"},
       ""},
  };
  // One server serves the whole table and looks up the running case here. The pointer is set
  // before the client connects and moves on after the connection has ended.
  const Case* current = nullptr;
  TestServer srv([&](ResponseWriter& w, Request&) -> Task<void> { co_await current->handler(w); });
  for (const auto& tc : cases) {
    current = &tc;
    RawClient c(srv.Port());
    c.Send(tc.request);
    bool closed = false;
    auto resp = c.ReadAll(&closed);
    EXPECT_TRUE(closed) << tc.name;
    // The + 2 keeps the line end of the last field, so a pattern ending in a line end matches
    // there as well. With no empty line found, npos + 2 wraps to 1 and the head shrinks to one
    // character, which fails the expected fields.
    auto head = resp.substr(0, resp.find("\r\n\r\n") + 2);
    for (const auto& p : tc.present) {
      EXPECT_NE(head.find(p), std::string::npos) << tc.name << ": " << head;
    }
    for (const auto& a : tc.absent) {
      EXPECT_EQ(head.find(a), std::string::npos) << tc.name << ": " << head;
    }
    EXPECT_EQ(bodyOf(resp), tc.body) << tc.name;
  }
}

// HTTP/1.0 closes by default. The first request asks to keep the connection and its answer has a
// known length, so its end is clear and the second is served; that one does not ask, and ends the
// connection.
TEST(ServerTest, Http10KeepAliveWithKnownLength) {
  TestServer srv([](ResponseWriter& w, Request&) -> Task<void> { co_await text(w, "ok"); });
  RawClient c(srv.Port());
  c.Send("GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /2 HTTP/1.0\r\n\r\n");
  bool closed = false;
  auto resp = c.ReadAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Count(resp, "HTTP/1.1 200 OK"), 2) << resp;
  // Each response says what becomes of the connection: keep-alive on the first, close on the
  // second.
  EXPECT_EQ(Count(resp, "Connection: keep-alive\r\n"), 1);
  EXPECT_EQ(Count(resp, "Connection: close\r\n"), 1);
}

TEST(ServerTest, DeclaredLengthIsEnforced) {
  std::promise<std::string> writeErr;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) -> Task<void> {
        w.GetHeader().Set("Content-Length", "5");
        if (r.path == "/long") {
          // Six bytes against a declared five: the write is refused as a whole, not cut to fit.
          auto err = co_await w.Write(std::string_view("abcdef"));
          writeErr.set_value(err.Message());
          // Exactly the declared five bytes still go through. The client receives "abcde", which
          // shows that the refused write left nothing behind and did not use up the allowance.
          co_await w.Write(std::string_view("abcde"));
        } else {
          // Ends two bytes short. A client would take the first bytes of a following response for
          // the missing ones, so the connection cannot carry another.
          co_await w.Write(std::string_view("abc"));
        }
      },
      [](platform::http::ServerSettings& s) { s.idleTimeout = 30s; });
  {
    RawClient c(srv.Port());
    c.Send("GET /long HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bodyOf(c.ReadAll()), "abcde");
    EXPECT_EQ(writeErr.get_future().get(), "http: wrote more than the declared Content-Length");
  }
  {
    // Short of the declared length: the connection cannot be reused. It
    // closes at once (not at the idle time-out, which is longer than the
    // client's wait), and the pipelined request behind is not served.
    RawClient c(srv.Port());
    c.Send("GET /short HTTP/1.1\r\nHost: a\r\n\r\nGET /short HTTP/1.1\r\nHost: a\r\n\r\n");
    bool closed = false;
    auto resp = c.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(Count(resp, "HTTP/1.1 200 OK"), 1) << resp;
    EXPECT_EQ(bodyOf(resp), "abc");
  }
}

TEST(ServerTest, RequestBodyAndTrailers) {
  TestServer srv([](ResponseWriter& w, Request& r) -> Task<void> {
    // Reads of 2 bytes do not line up with the chunks of 3 and 4, so a read has to cope with
    // ending inside a chunk.
    auto body = co_await readBody(r, 2);
    // Trailer fields come after the last chunk, so they are looked up once the body has been read
    // to its end.
    const auto* t = r.body->Trailer().Get("X-Check");
    // The length is unset for a chunked body and 0 for a request with no body, which the reply
    // keeps apart as "chunked" and "0".
    std::string len = r.contentLength ? std::to_string(*r.contentLength) : "chunked";
    std::string reply = body + "|" + len + "|" + (t ? std::string(*t) : std::string("-"));
    co_await text(w, reply);
  });
  struct Case {
    std::string request;
    std::string body;
  };
  // In the second case the extension after "3;" is ignored and the chunks of 3 and 4 bytes join to
  // "abcdefg".
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\nConnection: close\r\n\r\nabcdefg", "abcdefg|7|-"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3;ext=1\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Check: yes\r\n\r\n",
       "abcdefg|chunked|yes"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "zz\r\nabc\r\n0\r\n\r\n",
       "400 Bad Request"},  // broken in the bytes that came with the head: the handler never runs
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "|0|-"},
  };
  for (const auto& tc : cases) {
    RawClient c(srv.Port());
    c.Send(tc.request);
    EXPECT_EQ(bodyOf(c.ReadAll()), tc.body);
  }
}

TEST(ServerTest, UnreadBodyIsDrainedOrConnectionClosed) {
  // The handler never touches the body, so what is left of it has to be dealt with by the server
  // before the next request.
  TestServer srv([](ResponseWriter& w, Request& r) -> Task<void> { co_await text(w, r.path); });
  {
    RawClient c(srv.Port());
    // The five unread bytes must be skipped; otherwise the next request line would begin
    // "helloGET".
    c.Send(
        "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
        "GET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    auto resp = c.ReadAll();
    EXPECT_EQ(Count(resp, "HTTP/1.1 200 OK"), 2) << resp;
  }
  {
    // Too much to skip: the first response says close.
    RawClient c(srv.Port());
    // Only 5 of the 10000000 announced bytes are ever sent, so a server that tried to skip the
    // body would keep waiting; it has to close and say so.
    c.Send("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\nhello");
    bool closed = false;
    auto resp = c.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(Count(resp, "HTTP/1.1 200 OK"), 1);
    EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos);
  }
}

TEST(ServerTest, InformationalResponses) {
  TestServer srv([](ResponseWriter& w, Request&) -> Task<void> {
    // Set before the 103 and sent with it. The count of one below shows that the final head does
    // not repeat it.
    w.GetHeader().Set("Link", "</a.css>");
    co_await w.WriteHeader(103);
    co_await w.WriteHeader(200);
    co_await text(w, "ok");
    co_await w.WriteHeader(102);  // too late: ignored
  });
  {
    RawClient c(srv.Port());
    c.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    auto resp = c.ReadAll();
    // Pins both heads back to back: the interim one holds just the handler's field, with no Date
    // and no length.
    EXPECT_EQ(resp.rfind("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u)
        << resp;
    EXPECT_EQ(Count(resp, "Link"), 1);
    EXPECT_EQ(Count(resp, "HTTP/1.1 1"), 1);
  }
  {
    RawClient c(srv.Port());
    // An HTTP/1.0 client would take an interim head for the final one, so none is sent, and the
    // field that belonged to it does not move into the 200.
    c.Send("GET / HTTP/1.0\r\n\r\n");
    auto resp = c.ReadAll();
    EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
    EXPECT_EQ(resp.find("Link"), std::string::npos);
  }
}

TEST(ServerTest, ContinueSentOnceOnFirstRead) {
  TestServer srv([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/own") {
      // The handler sends the interim response itself; the first read must then not send another.
      co_await w.WriteHeader(100);
    }
    if (r.path == "/late") {
      // The final head goes out before the body is read: the "100
      // Continue" is no longer owed, and writing it then would put it
      // inside the response.
      co_await w.WriteHeader(200);
      co_await w.Flush();
      auto body = co_await readBody(r);
      co_await text(w, body);
      co_return;
    }
    auto body = co_await readBody(r);
    co_await text(w, body);
  });
  // Both paths must look the same to the client, whether the first read or the handler sent the
  // 100.
  for (std::string path : {"/auto", "/own"}) {
    RawClient c(srv.Port());
    c.Send("POST " + path +
           " HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
           "Connection: close\r\n\r\n");
    // The client holds its body back until the interim head arrives. If the server waited for the
    // body without sending it, both sides would be stuck.
    auto first = c.ReadUntil("\r\n\r\n");
    EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n") << path;
    c.Send("hello");
    auto rest = c.ReadAll();
    EXPECT_EQ(Count(rest, "100 Continue"), 0) << path << ": " << rest;
    EXPECT_EQ(bodyOf(rest), "hello") << path;
  }
  {
    RawClient c(srv.Port());
    c.Send("POST /late HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto head = c.ReadUntil("\r\n\r\n");
    // Here the first head seen is the final one, sent while the client still holds its body back.
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    c.Send("hello");
    bool closed = false;
    auto rest = c.ReadAll(&closed);
    // The request did not ask for a close, yet the connection is expected to end after this
    // response.
    EXPECT_TRUE(closed);
    EXPECT_EQ(Count(head + rest, "100 Continue"), 0) << head + rest;
    // The flush before the body was read sent the head without a length, so the reply is chunked.
    // readBody gathers its short reads first, hence one chunk of 5.
    EXPECT_EQ(bodyOf(head + rest), "5\r\nhello\r\n0\r\n\r\n");
  }
  {
    // HTTP/1.0 clients never get one.
    RawClient c(srv.Port());
    // The body follows at once, since this client must not count on an interim response.
    c.Send("POST /auto HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
    auto resp = c.ReadAll();
    EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
    EXPECT_EQ(bodyOf(resp), "hello");
  }
}

TEST(ServerTest, TakeOverKeepsBytesReadPastHead) {
  // A plain take-over writes nothing; a protocol switch writes its 101 head
  // first, the writer's fields then the given ones, line breaks flattened
  // and fields whose name is no token left out.
  struct Case {
    bool switchProtocols;
    std::string head;
  } cases[] = {
      {false, ""},
      {true,
       "HTTP/1.1 101 Switching Protocols\r\nX-Set: 1\r\nConnection: Upgrade\r\nUpgrade: x\r\n"
       "X-Forge: a  Injected: b\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    // Lets the client hold back "MORE" until the handler has read "EXTRA", which shows that the
    // bytes received with the head are delivered without waiting for new ones.
    std::binary_semaphore readEarly(0);  // the bytes that came with the head
    TestServer srv([&](ResponseWriter& w, Request&) -> Task<void> {
      Header more;
      if (tc.switchProtocols) {
        w.GetHeader().Add("X-Set", "1");
        more.Add("Connection", "Upgrade");
        more.Add("Upgrade", "x");
        // The value's line break arrives as two spaces in the 101 head, and "Bad Name" below is
        // missing from it, since a space is not allowed in a field name.
        more.Add("X-Forge", "a\r\nInjected: b");
        more.Add("Bad Name", "v");
      }
      // Either call gives a task that has not been awaited yet, so one co_await and the code after
      // it serve both kinds. The fields in more stay alive in the coroutine while it runs.
      auto taken = tc.switchProtocols ? w.SwitchProtocols(more) : w.Hijack();
      auto conn = co_await std::move(taken);
      if (!conn) {
        co_return;
      }
      std::string got, buf(64, '\0');
      for (;;) {
        auto n = co_await (*conn)->Read(buf);
        // 0 bytes means the client has shut down its sending side; that, and not a length, ends
        // this loop.
        if (!n || *n == 0) {
          break;
        }
        got.append(buf.data(), *n);
        // Compares what has gathered so far, so it also holds if the five bytes come in several
        // reads.
        if (got == "EXTRA") {
          readEarly.release();
        }
      }
      std::string reply = "got:" + got;
      co_await (*conn)->Write(reply);
      (*conn)->Close();
    });
    RawClient c(srv.Port());
    c.Send("GET /up HTTP/1.1\r\nHost: a\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nEXTRA");
    // The bounded wait turns lost bytes into a failure with a message, where a plain acquire would
    // hang.
    EXPECT_TRUE(readEarly.try_acquire_for(5s)) << "the bytes past the head never came out first";
    c.Send("MORE");
    // Closes one direction only: the handler's loop sees the end, and its reply can still come
    // back.
    c.ShutdownWrite();
    bool closed = false;
    // For the plain take-over the expected head is empty, so any byte the server wrote by itself
    // would show.
    EXPECT_EQ(c.ReadAll(&closed), tc.head + "got:EXTRAMORE") << tc.switchProtocols;
    EXPECT_TRUE(closed);
  }
}

TEST(ServerTest, AbortClosesWithoutFinalChunk) {
  TestServer srv([](ResponseWriter& w, Request&) -> Task<void> {
    co_await text(w, "abc");
    // Puts the head and the first chunk on the wire before the abort; without it there might be
    // nothing for the client to see.
    co_await w.Flush();
    w.Abort();
    co_return;
  });
  RawClient c(srv.Port());
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  bool closed = false;
  auto resp = c.ReadAll(&closed);
  EXPECT_TRUE(closed);
  // The closing "0" chunk is missing, which is how a client can tell a broken-off body from a
  // complete one.
  EXPECT_EQ(bodyOf(resp), "3\r\nabc\r\n");
}

TEST(ServerTest, CancelledWhenClientGoesAway) {
  HoldsUntilCancelled h;
  TestServer srv(h.Handler());
  RawClient c(srv.Port());
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // Waits until the handler is running, so the close reaches a request in progress and not one
  // still being read.
  h.WaitStarted();
  c.Close();
  EXPECT_TRUE(h.Cancelled());
}

// A client that reads late makes the server's writes come out in parts: each
// part resumes where the last one ended, within a buffer or between the
// chunk line, the data and its end.
TEST(ServerTest, LargeChunkedBodyToALateReaderArrivesWhole) {
  // Fills 1 MiB with a pattern. A step of 7 runs through all 26 letters before repeating, and i
  // shifts the start: piece 0 begins "AHOV", piece 1 "BIPW". Lost, repeated or swapped parts
  // therefore change the result.
  auto piece = [](int i) {
    std::string p(1 << 20, '\0');
    for (std::size_t j = 0; j < p.size(); ++j) {
      p[j] = static_cast<char>('A' + (j * 7 + static_cast<std::size_t>(i)) % 26);
    }
    return p;
  };
  TestServer srv([&](ResponseWriter& w, Request&) -> Task<void> {
    for (int i = 0; i < 4; ++i) {
      // Write gives a value that tests true on error; going on after a failed write would be
      // pointless.
      if (co_await w.Write(piece(i))) {
        co_return;
      }
    }
  });
  RawClient c(srv.Port());
  c.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(300ms);  // the socket buffers fill meanwhile
  bool closed = false;
  std::string body = bodyOf(c.ReadAll(&closed));
  ASSERT_TRUE(closed);
  std::string decoded;
  // Decodes the chunks by hand and checks the line end after each. The sizes are not prescribed,
  // so the server is free to cut the data as it likes.
  for (std::size_t at = 0;;) {
    const std::size_t eol = body.find("\r\n", at);
    ASSERT_NE(eol, std::string::npos);
    const std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (size == 0) {
      // After the size 0 come its own line end and the empty line, and then nothing more.
      EXPECT_EQ(body.substr(eol), "\r\n\r\n");
      break;
    }
    // Stops before the copy if the data is shorter than its chunk line says; append would
    // otherwise take what is there and hide the gap.
    ASSERT_LE(eol + 2 + size + 2, body.size());
    decoded.append(body, eol + 2, size);
    EXPECT_EQ(body.substr(eol + 2 + size, 2), "\r\n");
    at = eol + 2 + size + 2;
  }
  std::string want;
  for (int i = 0; i < 4; ++i) {
    want += piece(i);
  }
  // Compares inside EXPECT_TRUE so that a failure prints the two sizes and not two strings of 4
  // MiB.
  EXPECT_TRUE(decoded == want) << "decoded " << decoded.size() << " bytes, want " << want.size();
}

TEST(ServerTest, PanickingHandlerClosesConnection) {
  TestServer srv([](ResponseWriter&, Request&) -> Task<void> {
    // Thrown before anything was written, so the client gets an empty answer and a closed
    // connection, with no error response in between.
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself and not come out of the awaited task.
    co_return;
  });
  RawClient c(srv.Port());
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(c.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
}

}  // namespace
