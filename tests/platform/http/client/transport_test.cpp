/*
 * Drives the HTTP client transport against scripted upstream peers and checks both the bytes a
 * peer receives and what the caller gets back. A test typically gives OneUpstream a handler that
 * plays the server, adjusts the rig's request, then fetches once or runs a client coroutine that
 * calls RoundTrip and reads the body by hand. Handler and client run side by side and share locals
 * captured by reference, so tests that compare what the peer saw call Wait on the upstream first.
 * Failures come in two kinds: those before the final head end the exchange itself, later ones
 * surface from body reads. Reuse of a connection is judged by how many connections the upstream
 * accepted.
 */
#include "internal/platform/http/client/transport.hpp"

#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/context/context.hpp"
#include "tests/platform/http/client/transport_upstream.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::Header;
using platform::http::OutboundRequest;
using platform::http::Transport;
using platform::http::TransportSettings;
using transporttest::Fetch;
using transporttest::GetRequest;
using transporttest::Got;
using transporttest::OneUpstream;
using transporttest::Peer;
using transporttest::RunClient;
using transporttest::StringBody;
using transporttest::Upstream;

// The declared length of 2 frames "ok" exactly, so the connection can carry another exchange after
// it; tests that count accepted connections rely on this.
const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Sends req once and returns what came back.
Got fetchOnce(Transport& t, OutboundRequest& req) {
  // For tests that build their own Transport rather than a OneUpstream rig. The check is an EXPECT
  // because an ASSERT cannot be used in a function that returns a value; if the client run fails,
  // the caller still gets g as far as it was filled.
  Got g;
  EXPECT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> { g = co_await Fetch(t, req); }));
  return g;
}

TEST(TransportWire, RequestIsWrittenAsGiven) {
  // One request and the exact bytes it must become on the wire. With a body, a set length means
  // Content-Length framing and an unset one means chunked; without a body, length and trailer play
  // no part.
  struct Case {
    std::string name;
    std::string method;
    std::vector<Header::Field> fields;
    std::vector<std::string> body;  // empty: no body
    std::optional<std::uint64_t> length;
    std::vector<Header::Field> trailer;
    std::string want;
  };
  // The expected bytes fix the order too: Host, then the caller's fields, then the transport's
  // gzip offer, then its framing. Framing fields given by the caller lose: in "put with length"
  // the header says 1 but contentLength says 5, and 5 is sent. Each body piece becomes a chunk of
  // its own with its size in hex, so the 15 bytes from c to q go out under "f". Cases that set
  // Accept-Encoding to "x" do so to keep the gzip offer out of the bytes compared. The NUL value
  // needs its explicit size of 3, or it would end after "a".
  const std::vector<Case> cases = {
      {"get adds gzip, drops stray framing",
       "GET",
       {{"X-A", "1"}, {"Content-Length", "9"}, {"Transfer-Encoding", "chunked"}, {"x-lower", "v"}},
       {},
       std::nullopt,
       {},
       "GET /p?q=1 HTTP/1.1\r\nHost: example.com\r\nX-A: 1\r\nx-lower: v\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"client accept-encoding kept",
       "GET",
       {{"Accept-Encoding", "br"}},
       {},
       std::nullopt,
       {},
       "GET /p?q=1 HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: br\r\n\r\n"},
      {"range: no gzip",
       "GET",
       {{"Range", "bytes=0-1"}},
       {},
       std::nullopt,
       {},
       "GET /p?q=1 HTTP/1.1\r\nHost: example.com\r\nRange: bytes=0-1\r\n\r\n"},
      {"head: no gzip",
       "HEAD",
       {},
       {},
       std::nullopt,
       {},
       "HEAD /p?q=1 HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"post without body",
       "POST",
       {{"Accept-Encoding", "x"}},
       {},
       std::nullopt,
       {},
       "POST /p?q=1 HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: x\r\nContent-Length: 0\r\n\r\n"},
      {"put with length",
       "PUT",
       {{"Accept-Encoding", "x"}, {"Content-Length", "1"}},
       {"hel", "lo"},
       5,
       {},
       "PUT /p?q=1 HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: x\r\nContent-Length: 5\r\n\r\nhello"},
      {"chunked with trailers",
       "POST",
       {{"Accept-Encoding", "x"}},
       {"ab", "cdefghijklmnopq"},
       std::nullopt,
       {{"X-T", "v"}, {"X-U", "w"}},
       "POST /p?q=1 HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\nf\r\ncdefghijklmnopq\r\n0\r\nX-T: v\r\nX-U: w\r\n\r\n"},
      {"trailer fields with a bad name or value left out",
       "POST",
       {{"Accept-Encoding", "x"}},
       {"ab"},
       std::nullopt,
       {{"X-T", "v"},
        {"Bad Name", "x"},
        {"X-Evil", "a\r\nInjected: 1"},
        {"X-Nul", std::string_view("a\0b", 3)},
        {"X-U", "w"}},
       "POST /p?q=1 HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n0\r\nX-T: v\r\nX-U: w\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the rig so that it is destroyed after it: the upstream's handler writes to
    // it.
    std::string seen;
    OneUpstream rig(
        [&](Peer& p) {
          seen = p.ReadRequest();
          p.Write(kOK);
        },
        {}, "/p?q=1");
    rig.req.method = c.method;
    for (const auto& f : c.fields) {
      rig.req.header.Add(f.name, f.value);
    }
    StringBody body(c.body);
    for (const auto& f : c.trailer) {
      body.trailer.Add(f.name, f.value);
    }
    // An empty list leaves the request with no body at all, which is not the same as a body that
    // yields nothing: a POST then goes out with Content-Length: 0 instead of chunked framing.
    if (!c.body.empty()) {
      rig.req.body = &body;
      rig.req.contentLength = c.length;
    }
    Got g = rig.FetchOnce();
    // The handler writes seen on its own side of the exchange, so it has to be finished before
    // seen is compared.
    rig.up.Wait();
    EXPECT_FALSE(g.err) << g.err.Message();
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(seen, c.want);
  }
}

// Requests the transport cannot send as they stand: each fails with the
// reason, however far it got.
TEST(TransportWire, RequestsThatCannotGoOutFail) {
  // make spoils an otherwise good request. It is also handed the body, which is sent only if make
  // attaches it.
  struct Case {
    std::string name;
    std::function<void(OutboundRequest&, StringBody&)> make;
    std::string want;
  };
  // A bad header field fails the request, whereas a bad trailer field in the test above is merely
  // left out. In the second case the body yields the 3 bytes of "abc" against a declared 10, and
  // both numbers must appear in the message.
  const std::vector<Case> cases = {
      {"a field value that would break the head",
       [](OutboundRequest& req, StringBody&) { req.header.Add("X-Evil", "a\r\nInjected: 1"); },
       "http: invalid header field value for \"X-Evil\""},
      {"a body shorter than its declared length",
       [](OutboundRequest& req, StringBody& body) {
         req.method = "PUT";
         req.body = &body;
         req.contentLength = 10;
       },
       "http: request body length 3 shorter than the declared 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler never answers, so an error here can't be the result of some response.
    OneUpstream rig([](Peer& p) { p.ReadRequest(); });
    StringBody body({"abc"});
    c.make(rig.req, body);
    Got g = rig.FetchOnce();
    // ASSERT leaves the whole test, so after a failure the remaining cases don't run; the trace
    // names the case.
    ASSERT_TRUE(g.err);
    EXPECT_EQ(g.err.Message(), c.want);
  }
}

// Hands out pieces with a pause before each; a cancelled pause ends the body with an error.
class SlowBody : public platform::http::Body {
 public:
  explicit SlowBody(int pieces) : left_(pieces) {}
  platform::http::Task<platform::Result<std::size_t>> Read(std::span<char> buf) override {
    // Zero bytes is how a body reports its end.
    if (left_ == 0) {
      co_return 0;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
    // as_tuple turns a cancelled wait into an error code instead of an exception, which lets the
    // coroutine record the cancellation and return an ordinary failure.
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      cancelled = true;
      co_return platform::Fail(platform::Error::New("read cancelled"));
    }
    // Counted only after the pause has run its course, so a cancelled read neither uses up a piece
    // nor counts as given. The buffer must have room for at least one byte.
    --left_;
    ++given;
    buf[0] = 'x';
    co_return 1;
  }
  const Header& Trailer() const override { return trailer_; }
  // Pieces handed out so far, which is also the number of bytes, as each piece is a single byte.
  int given = 0;
  bool cancelled = false;

 private:
  int left_;
  Header trailer_;
};

TEST(TransportWire, ResponseArrivesWhileTheBodyIsStillBeingSent) {
  OneUpstream rig([](Peer& p) {
    // Reads the head alone and answers at once, while the body is still on its way.
    p.ReadHead();
    p.Write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 2\r\n\r\nno");
    // Keeps taking body bytes so that the client's writes don't stall. An end of stream gives ""
    // and an empty result is turned into "", so either one stops the loop.
    while (p.ReadSome(3s).value_or("") != "") {
    }
  });
  rig.req.method = "POST";
  // A hundred pieces at 50 ms each would take about 5 seconds, far longer than the answer needs,
  // so a response that waited for the whole body would show as 100 pieces given.
  SlowBody body(100);
  rig.req.body = &body;
  Got g;
  // Stays at -1 if the round trip fails; the status check below then reports the failure.
  int givenAtResponse = -1;
  ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
    auto r = co_await rig.t.RoundTrip(rig.req);
    if (!r) co_return;
    // Noted before anything else can suspend the coroutine, so it tells how much of the body had
    // gone out when the head was handed over.
    givenAtResponse = body.given;
    g.status = (*r)->status;
    r->reset();  // stops the body: its pending read is cancelled
    // Keeps the client running long enough for the cancelled read to resume and set its flag,
    // which is checked once the run is over.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }));
  EXPECT_EQ(g.status, 413);
  EXPECT_LT(givenAtResponse, 100);
  EXPECT_TRUE(body.cancelled);
  EXPECT_LT(body.given, 100);
}

// A request body that comes slowly, one piece a read after a pause, and
// tells whether a read of it is pending (terminal cancellation ends one).
class TrickleBody : public platform::http::Body {
 public:
  platform::http::Task<platform::Result<std::size_t>> Read(std::span<char> buf) override {
    // Raised before the wait and lowered after it whether the wait ran out or was cancelled, so a
    // non-zero value means that a read is suspended at the timer. The other counter only grows,
    // and so exposes reads started later.
    ++pending;
    ++reads;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    --pending;
    if (ec) {
      co_return platform::Fail(platform::Error::New("read cancelled"));
    }
    // Capped by the buffer as well, so a smaller buffer means more reads for the same length.
    const std::size_t n = std::min<std::size_t>(buf.size(), 1024);
    std::fill_n(buf.data(), n, 'b');
    co_return n;
  }
  const Header& Trailer() const override { return trailer_; }
  int pending = 0;
  int reads = 0;

 private:
  Header trailer_;
};

// The exchange ends only once its request writer has ended, however it
// ends, also when the upstream answered before it had the body and goes on
// taking it: nothing reads the request body afterwards.
TEST(TransportWire, ExchangeEndsOnlyAfterItsRequestWriter) {
  // How the client finishes: it reads until a zero-byte read, calls End with body bytes still
  // owed, or never gets a response because the head is refused.
  enum class End { kBodyReadToItsEnd, kEndBeforeTheBodysEnd, kRoundTripFails };
  struct Case {
    std::string name;
    std::string answer;  // sent at once after the head
    End end;
  };
  // In the second case 2 of the 100 promised bytes arrive, so the response is still open when End
  // is called. In the third the length "x" is not a number, which makes RoundTrip itself fail.
  const std::vector<Case> cases = {
      {"response read to its end", kOK, End::kBodyReadToItsEnd},
      {"response given up before its end", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nok",
       End::kEndBeforeTheBodysEnd},
      {"response head refused", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", End::kRoundTripFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneUpstream rig([&](Peer& p) {
      p.ReadHead();
      p.Write(c.answer);
      // Takes the body as it comes, until the connection ends.
      while (p.ReadSome(3s).value_or("") != "") {
      }
    });
    rig.req.method = "POST";
    TrickleBody body;
    rig.req.body = &body;
    // 1 MiB at 1 KiB every 20 ms takes some 20 seconds, so the writer is still at work whichever
    // way the exchange ends.
    rig.req.contentLength = 1 << 20;
    // Both stay at -1 if the coroutine never reaches the point where they are set, which the
    // checks at the end would catch.
    int pendingAtEnd = -1;
    int readsAtEnd = -1;
    platform::Error err;
    ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
      auto r = co_await rig.t.RoundTrip(rig.req);
      if (c.end == End::kRoundTripFails) {
        // An unexpected success becomes an empty error, so the check after the run fails rather
        // than passing unnoticed.
        err = r ? platform::Error{} : r.error();
      } else if (r) {
        // The writer is reading the body by now.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
        // Five of the body's 20 ms pauses fit in here, so the writer is well into its loop before
        // the response is finished.
        co_await timer.async_wait(boost::asio::use_awaitable);
        auto& b = (*r)->GetBody();
        char buf[64];
        auto n = co_await b.Read(buf);
        EXPECT_TRUE(n && *n == 2);
        if (c.end == End::kBodyReadToItsEnd) {
          // The read that reports the end must itself wait for the writer to stop, as nothing is
          // awaited between it and the counts taken below.
          n = co_await b.Read(buf);
          EXPECT_TRUE(n && *n == 0);
        } else {
          co_await (*r)->End();
        }
      }
      // Taken straight after the exchange ended, with no suspension in between: a writer that was
      // merely told to stop, but hasn't yet resumed, would still show a pending read.
      pendingAtEnd = body.pending;
      readsAtEnd = body.reads;
      // Overwriting the result drops the response if there is one. The 100 ms after it would be
      // enough for several more body reads, so a writer left running would raise the count past
      // readsAtEnd.
      r = platform::Fail(platform::Error::New("dropped"));
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }));
    if (c.end == End::kRoundTripFails) {
      EXPECT_TRUE(err);
    }
    // Guards against an empty success: had the writer never started, the two checks below would
    // hold without proving anything.
    EXPECT_GT(readsAtEnd, 0) << "the writer never read the body";
    EXPECT_EQ(pendingAtEnd, 0) << "a body read was still pending when the exchange ended";
    EXPECT_EQ(body.reads, readsAtEnd) << "the body was read after the exchange ended";
  }
}

// A dial that fails names the address and why: nothing listens there, or
// the connect found no room (a listener whose accept queue is full drops
// further handshakes, so the connect can only end by the time-out).
TEST(TransportDial, FailedDialNamesTheAddress) {
  // A listening socket and connects in progress that fill its queue.
  struct FullListener {
    FullListener() {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(listener.port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < 3; ++i) {
        // Non-blocking, because a blocking connect would hang the constructor once the queue has
        // no room. The descriptors are kept open until the destructor so that the queue stays full
        // during the dial under test.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);  // non-blocking: in progress
        fillers.push_back(fd);
      }
    }
    ~FullListener() {
      for (int fd : fillers) {
        ::close(fd);
      }
    }
    testsupport::Listener listener{0};
    std::vector<int> fillers;
  };
  struct Case {
    std::string name;
    bool full;         // a full listener; else a port with nothing listening
    std::string want;  // after "dial tcp 127.0.0.1:<port>: "
  };
  const std::vector<Case> cases = {
      {"refused", false, "connect: connection refused"},
      {"no room: the connect times out", true, "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled only for the full case, and alive until the iteration ends, so the queue is still
    // full while the client dials.
    std::optional<FullListener> listener;
    std::uint16_t port = 0;
    if (c.full) {
      port = listener.emplace().listener.port;
    } else {
      port = transporttest::ClosedPort();
    }
    TransportSettings s;
    // Bounds the case that can only end by time-out; a refused connect fails at once and never
    // gets near it.
    s.connectTimeout = 200ms;
    Transport t(s);
    auto req = GetRequest(port);
    Got g = fetchOnce(t, req);
    ASSERT_TRUE(g.err);
    // The whole message is compared, so the port must be the one dialled and the reason must be
    // the only text after it.
    EXPECT_EQ(g.err.Message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": " + c.want);
  }
}

TEST(TransportHead, FailuresBeforeTheFinalHead) {
  // Builds a handler that sends one fixed response and then holds the connection open until the
  // client closes it or 5 seconds pass. The error must thus come from the head itself and not from
  // an early end of stream. The response is captured by copy because the handler outlives the call
  // that made it.
  auto answer = [](std::string response) {
    return [response](Peer& p) {
      p.ReadRequest();
      p.Write(response);
      p.ReadSome(5s);
    };
  };
  struct Case {
    std::string name;
    std::function<void(Peer&)> upstream;
    std::string want;
  };
  // The messages carry the parsed status, so "099" is reported as 99 and "000" as 0.
  // Transfer-Encoding spread over two fields is joined with a comma before it is judged, which is
  // why it gives the same text as the single field "gzip, chunked". Even "identity" is refused: of
  // the codings tried here and in the body tests, only a lone "chunked" passes.
  const std::vector<Case> cases = {
      {"no head in time",
       [](Peer& p) {
         p.ReadRequest();
         p.ReadSome(5s);
       },
       "http: timeout awaiting response headers"},
      {"head over the limit",
       [](Peer& p) {
         p.ReadRequest();
         p.Write("HTTP/1.1 200 OK\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n");
         p.ReadSome(5s);
       },
       "http: upstream response headers exceeded 1024 bytes; aborted"},
      {"closed before a response", [](Peer& p) { p.ReadRequest(); },
       "http: upstream closed the connection before sending a response"},
      {"closed inside the head",
       [](Peer& p) {
         p.ReadRequest();
         p.Write("HTTP/1.1 200 OK\r\nX-A");
       },
       "http: unexpected EOF reading response headers"},
      // Heads no HTTP message may have: passed on, a status out of range
      // would become some other one, and a coding besides chunked would
      // reach the client without a word of it.
      {"status below 100", answer("HTTP/1.1 099 X\r\nContent-Length: 2\r\n\r\nhi"),
       "http: malformed response from upstream: invalid status code 99"},
      {"status 000", answer("HTTP/1.1 000 X\r\nContent-Length: 2\r\n\r\nhi"),
       "http: malformed response from upstream: invalid status code 0"},
      {"status above 599", answer("HTTP/1.1 600 X\r\nContent-Length: 2\r\n\r\nhi"),
       "http: malformed response from upstream: invalid status code 600"},
      {"a coding before chunked",
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"),
       "http: malformed response from upstream: unsupported transfer coding \"gzip, chunked\""},
      {"the codings in two fields",
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
              "2\r\nhi\r\n0\r\n\r\n"),
       "http: malformed response from upstream: unsupported transfer coding \"gzip, chunked\""},
      {"chunked twice",
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"),
       "http: malformed response from upstream: unsupported transfer coding \"chunked, chunked\""},
      {"identity", answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nhi"),
       "http: malformed response from upstream: unsupported transfer coding \"identity\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneUpstream rig(c.upstream, [&](TransportSettings& s) {
      // Set for all the cases but decisive for one each: the silent upstream waits up to 5 s, well
      // past 200 ms, and the big field's 4096 bytes are well past 1024. The other upstreams answer
      // or close at once with short heads.
      s.responseHeaderTimeout = 200ms;
      s.maxResponseHeaderBytes = 1024;
    });
    Got g = rig.FetchOnce();
    ASSERT_TRUE(g.err);
    EXPECT_EQ(g.err.Message(), c.want);
  }
}

// A connection that carries one request after another keeps one wait for
// the head time-out: the second request's head is given its whole time,
// counted from its own request, not from the first one's.
TEST(TransportHead, TimeOutOnAReusedConnection) {
  // The first request is answered, the second is read and then left without an answer while the
  // connection stays open, so only the time-out can end it.
  OneUpstream rig(
      [](Peer& p) {
        p.ReadRequest();
        p.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        p.ReadRequest();
        p.ReadSome(5s);
      },
      [&](TransportSettings& s) { s.responseHeaderTimeout = 400ms; });
  Got first;
  Got second;
  std::chrono::steady_clock::duration waited{};
  ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
    first = co_await Fetch(rig.t, rig.req);
    // With a limit of 400 ms, a time-out still counted from the first request would strike about
    // 150 ms after the second one starts. The measured wait tells the two apart.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 250ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    const auto start = std::chrono::steady_clock::now();
    second = co_await Fetch(rig.t, rig.req);
    waited = std::chrono::steady_clock::now() - start;
  }));
  EXPECT_EQ(first.body, "ok");
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err.Message(), "http: timeout awaiting response headers");
  // 10 ms below the limit, to allow for small differences between the timer and the clock
  // readings. The upper bound only rules out a time-out that comes far too late.
  EXPECT_GE(waited, 390ms);
  EXPECT_LT(waited, 2s);
  // Without this the test could pass on a fresh connection, where there is no earlier wait to get
  // in the way.
  EXPECT_EQ(rig.up.Accepted(), 1);
}

// Checks that each way of framing a body gives the same bytes to the reader, and that the length
// and the trailers are reported alongside.
TEST(TransportBody, FramingsAndTrailers) {
  struct Case {
    std::string name;
    std::string response;
    std::string body;
    std::optional<std::uint64_t> length;
    // The names announced in the head, as opposed to the fields that actually came after the last
    // chunk.
    std::vector<std::string> trailerNames;
    std::vector<Header::Field> trailer;
  };
  // The announcement "X-A, X-B ," must yield just two names: blanks are trimmed and the empty last
  // element is dropped. The close-delimited body has no length and no chunks, so only the end of
  // the connection finishes it. A 204 has no body even though nothing in its head says so.
  const std::vector<Case> cases = {
      {"content-length",
       "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world",
       "hello world",
       11,
       {},
       {}},
      {"chunked with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-A, X-B ,\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n",
       "hello world",
       std::nullopt,
       {"X-A", "X-B"},
       {{"X-A", "1"}, {"X-B", "2"}}},
      {"close-delimited",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world",
       "hello world",
       std::nullopt,
       {},
       {}},
      // The body is framed by the one length either way; the response
      // declares a length only when its first field is a plain number.
      {"one length twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       "hello",
       5,
       {},
       {}},
      {"a list of equal lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello",
       "hello",
       std::nullopt,
       {},
       {}},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", "", std::nullopt, {}, {}},
      {"the last status, chunked in capitals",
       "HTTP/1.1 599 X\r\nTransfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "hello",
       std::nullopt,
       {},
       {}},
  };
  // Reads of 3 bytes cut "hello world" and the 5-byte chunks in the middle, which tests that the
  // framing state survives between reads; the large size leaves room for a whole body in one read.
  for (std::size_t readSize : {std::size_t{3}, std::size_t{32768}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " read " + std::to_string(readSize));
      OneUpstream rig([&](Peer& p) {
        p.ReadRequest();
        p.Write(c.response);
      });
      Got g = rig.FetchOnce(readSize);
      EXPECT_FALSE(g.err) << g.err.Message();
      EXPECT_FALSE(g.bodyErr) << g.bodyErr.Message();
      EXPECT_EQ(g.body, c.body);
      EXPECT_EQ(g.contentLength, c.length);
      EXPECT_EQ(g.trailerNames, c.trailerNames);
      // Both sides are copied into pairs of strings, which can be compared and printed as a whole;
      // the order of the trailer fields counts.
      std::vector<std::pair<std::string, std::string>> got, want;
      for (const auto& f : g.trailer) {
        got.emplace_back(f.name, f.value);
      }
      for (const auto& f : c.trailer) {
        want.emplace_back(f.name, f.value);
      }
      EXPECT_EQ(got, want);
    }
  }
}

TEST(TransportBody, HeadResponseHasNoBody) {
  // The first answer declares 100 bytes but sends none, as a response to HEAD may. A client that
  // waited for them would swallow the second response as body.
  OneUpstream rig([](Peer& p) {
    p.ReadRequest();
    p.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    p.ReadRequest();
    p.Write(kOK);
  });
  // A copy, so that changing the method leaves rig.req as it was for the second fetch.
  auto head = rig.req;
  head.method = "HEAD";
  Got a, b;
  ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
    a = co_await Fetch(rig.t, head);
    b = co_await Fetch(rig.t, rig.req);
  }));
  EXPECT_EQ(a.body, "");
  // The declared length is still passed on, though no body follows.
  EXPECT_EQ(a.contentLength, 100u);
  EXPECT_EQ(b.body, "ok");
  // One connection for both exchanges shows that the first was regarded as complete right after
  // its head.
  EXPECT_EQ(rig.up.Accepted(), 1);
}

// Bodies whose read fails once they show it: cut short, chunked framing that
// is broken or never ends (the transport holds none of it: the upstream's
// writes stop being taken long before it is done), or a gzip body that does
// not inflate. The head came whole, so the exchange itself succeeded.
TEST(TransportBody, BodyReadFailures) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string malformed = "http: malformed response body: ";
  struct Case {
    std::string name;
    std::string response;
    std::string err;
    bool errPrefixOnly;               // the rest of err is zlib's wording
    // Left unset where the test doesn't fix how many good bytes are delivered before the framing
    // error is found.
    std::optional<std::string> body;  // what the reads gave before the failure, where it is known
  };
  // In "data overrun" the chunk claims 3 bytes, so after "hel" a line end is due and "lo" stands
  // there instead. The corrupt gzip text is exactly the 12 bytes declared, so the framing is right
  // and only the inflating can fail; it is tried because the request leaves the gzip offer to the
  // transport. The two endless cases send 4 MiB without ever closing the line or field.
  const std::vector<Case> cases = {
      {"length body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "http: unexpected EOF reading response body", false, "abc"},
      {"endless chunk line", chunked + "1;" + std::string(4 << 20, 'a'), malformed + "chunk line too long",
       false, std::nullopt},
      {"endless trailer field", chunked + "0\r\nX-A: " + std::string(4 << 20, 'v'),
       malformed + "trailer section too large", false, std::nullopt},
      {"junk after the size", chunked + "5x\r\nhello\r\n0\r\n\r\n", malformed + "malformed chunked encoding",
       false, std::nullopt},
      {"data overrun", chunked + "3\r\nhello\r\n0\r\n\r\n", malformed + "malformed chunked encoding", false,
       std::nullopt},
      {"trailer ended by a bare LF", chunked + "0\r\nX-A: 1\n\n", malformed + "malformed chunked encoding",
       false, std::nullopt},
      {"corrupt gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\nnot gzip at!",
       "gzip: ", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneUpstream rig(
        [&](Peer& p) {
          p.ReadRequest();
          p.Write(c.response);
        },
        [&](TransportSettings& s) { s.maxResponseHeaderBytes = 8 * 1024; });
    Got g = rig.FetchOnce();
    // The exchange must succeed first, so that the failure is known to come from reading the body.
    EXPECT_FALSE(g.err) << g.err.Message();
    ASSERT_TRUE(g.bodyErr);
    if (c.errPrefixOnly) {
      // A search limited to position 0 is a starts-with test; the library's own text after the
      // prefix is printed but not compared.
      EXPECT_EQ(g.bodyErr.Message().rfind(c.err, 0), 0u) << g.bodyErr.Message();
    } else {
      EXPECT_EQ(g.bodyErr.Message(), c.err);
    }
    if (c.body) {
      EXPECT_EQ(g.body, *c.body);
    }
  }
}

// A response dropped before its body ended leaves its connection unusable:
// the rest of that body would be read as the next response. The upstream
// answers every request on a connection, so a reuse shows in the count.
TEST(TransportBody, ResponseDroppedMidBodyIsNotReused) {
  // The loop serves any number of requests on a connection and stops at an empty head, which means
  // that the client is gone. For "/part" it promises 10 bytes and sends 5, then goes back to
  // reading, so the connection stays open and would be there to reuse.
  Upstream up([](Peer& p) {
    for (;;) {
      std::string head = p.ReadHead();
      if (head.empty()) {
        return;
      }
      p.Write(head.starts_with("GET /part ") ? "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234" : kOK);
    }
  });
  Transport t;
  std::string part;
  platform::Error err;
  Got next;
  ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
    auto first = GetRequest(up.Port(), "/part");
    auto r = co_await t.RoundTrip(first);
    if (!r) {
      err = r.error();
      co_return;
    }
    // Just the size of what the upstream sends, so the read leaves nothing behind and five
    // promised bytes are still owed when the response is dropped.
    std::vector<char> buf(5);
    auto n = co_await (*r)->GetBody().Read(buf);
    if (!n) {
      err = n.error();
      co_return;
    }
    part.assign(buf.data(), *n);
    // Dropped before the second fetch on purpose: while the first response is held its connection
    // is busy, and a second connection would then prove nothing.
    r->reset();
    auto again = GetRequest(up.Port());
    next = co_await Fetch(t, again);
  }));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(part, "01234");
  EXPECT_EQ(next.body, "ok");
  EXPECT_EQ(up.Accepted(), 2);
}

// A body of known length whose parts arrive only after the reader asked for
// them: every read finds nothing buffered and waits on the socket itself.
// Each part is sent once the one before it was read, so the order is fixed.
TEST(TransportBody, KnownLengthPartsThatArriveAfterTheHead) {
  // Each part is 11 bytes long, so together they make up the declared 22.
  const std::vector<std::string> parts = {"data: one\n\n", "data: two\n\n"};
  for (std::size_t readSize : {std::size_t{4}, std::size_t{32768}}) {
    SCOPED_TRACE("read " + std::to_string(readSize));
    // One signal for each part, made anew for each read size because a promise can be set only
    // once.
    std::vector<std::promise<void>> asked(parts.size());
    OneUpstream rig([&](Peer& p) {
      p.ReadRequest();
      p.Write("HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n");
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // The part goes out only after the client has signalled. The limit of 5 s lets the handler
        // give up if the client failed earlier, instead of blocking the test for good.
        if (asked[i].get_future().wait_for(5s) != std::future_status::ready) {
          return;
        }
        p.Write(parts[i]);
      }
      p.ReadRequest();  // the connection carries the next exchange
      p.Write(kOK);
    });
    std::vector<std::string> got;
    platform::Error err;
    Got next;
    ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
      auto r = co_await rig.t.RoundTrip(rig.req);
      if (!r) {
        err = r.error();
        co_return;
      }
      std::vector<char> buf(readSize);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        asked[i].set_value();
        std::string part;
        // A small buffer needs several reads for a part: with 4 bytes, 4 + 4 + 3. It can't run
        // into the next part, since that isn't sent until its own signal is set.
        while (part.size() < parts[i].size()) {
          auto n = co_await (*r)->GetBody().Read(buf);
          if (!n) {
            err = n.error();
            co_return;
          }
          // An early end leaves the part short, so the comparison with parts fails and shows what
          // was received.
          if (*n == 0) break;
          part.append(buf.data(), *n);
        }
        got.push_back(part);
      }
      // With all 22 bytes delivered, one more read must report the end. Stray bytes are added to
      // got, where they spoil the comparison.
      auto end = co_await (*r)->GetBody().Read(buf);
      if (!end) {
        err = end.error();
        co_return;
      }
      if (*end != 0) got.emplace_back(buf.data(), *end);
      // Gives up the finished response before the next fetch, which can then take over its
      // connection; the accepted count of 1 at the end depends on it.
      r->reset();
      auto again = GetRequest(rig.up.Port());
      next = co_await Fetch(rig.t, again);
    }));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(got, parts);
    EXPECT_EQ(next.body, "ok");
    EXPECT_EQ(rig.up.Accepted(), 1);
  }
}

TEST(TransportGzip, InflatesOnlyWhenTheTransportAskedForIt) {
  // Long and repetitive text, so that the inflated body is much larger than the packed one.
  std::string plain;
  for (int i = 0; i < 2000; ++i) {
    plain += "line " + std::to_string(i) + "\n";
  }
  const std::string packed = transporttest::Gzip(plain);
  // Cuts the packed bytes into chunks of 100, each under its size in hex ("64" for a full one),
  // with a shorter last chunk where the length isn't a multiple of 100. Chunk borders thus fall
  // anywhere in the gzip data, and the inflater has to carry on across them.
  const std::string chunkedPacked = [&] {
    std::string s;
    for (std::size_t off = 0; off < packed.size(); off += 100) {
      auto piece = packed.substr(off, 100);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      s += size + piece + "\r\n";
    }
    return s + "0\r\n\r\n";
  }();
  // inflated is the outcome expected, and it follows from clientEncoding alone: the framing and
  // the read size must make no difference to it.
  struct Case {
    std::string name;
    std::string clientEncoding;  // "" adds none
    bool chunked;
    std::size_t readSize;
    bool inflated;
  };
  const std::vector<Case> cases = {
      {"length, inflated", "", false, 32768, true},
      {"length, inflated into small reads", "", false, 5, true},
      {"chunked, inflated", "", true, 1000, true},
      {"client's own accept-encoding", "gzip", false, 32768, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneUpstream rig([&](Peer& p) {
      p.ReadRequest();
      if (c.chunked) {
        p.Write("HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunkedPacked);
      } else {
        // The length declared is that of the packed bytes, since that is what travels. The coding
        // is written in capitals to show that its name is matched without regard to case.
        p.Write("HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: " +
                std::to_string(packed.size()) + "\r\n\r\n" + packed);
      }
    });
    if (!c.clientEncoding.empty()) {
      rig.req.header.Add("Accept-Encoding", c.clientEncoding);
    }
    Got g = rig.FetchOnce(c.readSize);
    ASSERT_FALSE(g.err) << g.err.Message();
    EXPECT_FALSE(g.bodyErr) << g.bodyErr.Message();
    // Once inflated, the body no longer fits the fields that described its packed form, so both
    // must be gone and no length may be claimed.
    if (c.inflated) {
      EXPECT_EQ(g.body, plain);
      EXPECT_FALSE(g.header.Has("Content-Encoding"));
      EXPECT_FALSE(g.header.Has("Content-Length"));
      EXPECT_FALSE(g.contentLength);
    } else {
      // A client that named gzip itself has to get the packed bytes and the fields untouched, down
      // to the capitals, because it expects to do the inflating.
      EXPECT_EQ(g.body, packed);
      EXPECT_EQ(*g.header.Get("Content-Encoding"), "GZIP");
      EXPECT_EQ(g.contentLength, packed.size());
    }
  }
}

TEST(TransportExpect, BodyWaitsForContinue) {
  // sendContinue and answerFirst choose what the upstream does after the head; with both false it
  // keeps silent and the client's own time-out must release the body.
  struct Case {
    std::string name;
    bool sendContinue;
    bool answerFirst;  // final response before the body
    bool bodySent;
  };
  const std::vector<Case> cases = {
      {"100 continue releases the body", true, false, true},
      {"time-out releases the body", false, false, true},
      {"final response first: body never sent", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bodySeen;
    bool sawBodyEarly = false;
    OneUpstream rig(
        [&](Peer& p) {
          std::string head = p.ReadHead();
          if (c.answerFirst) {
            p.Write("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
            // An end of stream gives "", while silence gives the marker text, so the later check
            // can tell a closed connection from one left open without a body.
            auto more = p.ReadSome(3s);  // the client closes the connection without a body
            bodySeen = more.value_or("(nothing)");
            return;
          }
          if (c.sendContinue) {
            p.Write("HTTP/1.1 100 Continue\r\n\r\n");
          } else {
            // Nothing may arrive before the expect-continue wait is over.
            sawBodyEarly = p.ReadSome(100ms).has_value();
          }
          bodySeen = p.ReadN(5);
          p.Write(kOK);
        },
        [&](TransportSettings& s) { s.expectContinueTimeout = c.sendContinue ? 10s : 400ms; });
    rig.req.method = "PUT";
    rig.req.header.Add("Expect", "100-continue");
    StringBody body({"hello"});
    rig.req.body = &body;
    rig.req.contentLength = 5;
    std::vector<int> informational;
    // Runs as a coroutine for each 1xx head; it has nothing to await, but the co_return is what
    // makes it one.
    rig.req.onInformational = [&](int status, const Header&) -> platform::http::Task<void> {
      informational.push_back(status);
      co_return;
    };
    Got g = rig.FetchOnce();
    // bodySeen and sawBodyEarly are set by the handler, which may still be running when the fetch
    // returns.
    rig.up.Wait();
    ASSERT_FALSE(g.err) << g.err.Message();
    EXPECT_FALSE(sawBodyEarly);
    if (c.bodySent) {
      EXPECT_EQ(g.status, 200);
      EXPECT_EQ(bodySeen, "hello");
    } else {
      EXPECT_EQ(g.status, 417);
      EXPECT_EQ(bodySeen, "");  // EOF, and no body byte before it
    }
    // The 100 is passed on to the caller as well as releasing the body; when the upstream sends
    // none, nothing may be reported.
    EXPECT_EQ(informational, c.sendContinue ? std::vector<int>{100} : std::vector<int>{});
  }
}

// Informational heads and then the final one: each 1xx relayed in order
// with its own fields (not the final head's), and the final head read the
// same whether it came whole or cut at every line and inside lines (each
// piece a read of its own): a folded value joined with one space, the body
// from the first byte after the head.
TEST(TransportHead, InformationalHeadsThenTheFinalOne) {
  // The cuts fall at awkward places: inside a reason phrase, between CR and LF, before a folded
  // line, inside a field name, and before the very last LF of the head. The value of X-F spans
  // three lines, "a", "  b " and a tab with "c", and must come out as "a b c".
  const std::vector<std::string> pieces = {"HTTP/1.1 103 Ea",
                                           "rly Hints\r\nLink: </a.css>\r",
                                           "\n\r\nHTTP/1.1 200 OK\r\nX-F: a\r\n",
                                           "  b \r\n\tc\r\nContent-Le",
                                           "ngth: 5\r\n\r",
                                           "\nhello"};
  // The same bytes joined, so that the whole and the cut case can differ only in how they arrive.
  const std::string whole = std::accumulate(pieces.begin(), pieces.end(), std::string());
  using Seen = std::vector<std::pair<int, std::string>>;
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    bool pauses;                    // between the writes, so that each is a read of its own
    Seen seen;                      // the 1xx heads relayed, with their Link field
    std::optional<std::string> xf;  // the folded field, where the case has it
    std::uint64_t length;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"two informational heads relayed in order",
       {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       false,
       {{103, "</a.css>"}, {102, ""}},
       std::nullopt,
       2,
       "ok"},
      {"heads with a folded field, whole", {whole}, false, {{103, "</a.css>"}}, "a b c", 5, "hello"},
      {"heads with a folded field, in pieces", pieces, true, {{103, "</a.css>"}}, "a b c", 5, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneUpstream rig([&](Peer& p) {
      p.ReadRequest();
      for (const auto& w : c.writes) {
        p.Write(w);
        if (c.pauses) {
          // Gives the client time to read each piece before the next is written; without it
          // several pieces could arrive together and the cuts would vanish.
          std::this_thread::sleep_for(20ms);
        }
      }
    });
    Seen seen;
    rig.req.onInformational = [&](int status, const Header& h) -> platform::http::Task<void> {
      // A head without the field is recorded with an empty string, so the 102 also shows if the
      // 103's Link were carried over to it.
      seen.emplace_back(status, h.Has("Link") ? *h.Get("Link") : "");
      co_return;
    };
    Got g = rig.FetchOnce();
    ASSERT_FALSE(g.err) << g.err.Message();
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(g.status, 200);
    // The fields of an informational head must not end up in the final response.
    EXPECT_FALSE(g.header.Has("Link"));
    if (c.xf) {
      ASSERT_TRUE(g.header.Has("X-F"));
      EXPECT_EQ(*g.header.Get("X-F"), *c.xf);
    }
    EXPECT_EQ(g.contentLength, c.length);
    EXPECT_EQ(g.body, c.body);
  }
}

TEST(TransportSwitch, RawConnectionStartsWithBytesPastTheHead) {
  std::string upstreamGot;
  OneUpstream rig([&](Peer& p) {
    p.ReadRequest();
    // "EARLY" goes out in the same write as the head, so the transport may well read it along with
    // the head. Those bytes already belong to the new protocol and must come out of the raw
    // connection first.
    p.Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nEARLY");
    upstreamGot = p.ReadN(4);
    p.Write("pong");
    ::shutdown(p.Fd(), SHUT_WR);
    // Waits for the client's side to end after the upstream has shut down its own sending side.
    p.ReadSome(3s);
  });
  rig.req.header.Add("Connection", "Upgrade");
  rig.req.header.Add("Upgrade", "echo");
  int status = 0;
  std::string got;
  bool taken = false;
  ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
    auto r = co_await rig.t.RoundTrip(rig.req);
    if (!r) co_return;
    status = (*r)->status;
    // Takes the connection out of the response before the response is dropped, so the exchange
    // below also shows that it lives on without it.
    auto conn = (*r)->TakeConn();
    r->reset();
    if (!conn) co_return;
    taken = true;
    // Write yields an error value, so false means success. The size of 4 keeps the literal's
    // terminating NUL off the wire.
    EXPECT_FALSE(co_await conn->Write(std::span<const char>("ping", 4)));
    // Smaller than the 5 early bytes, so they can't be handed over in one read and the rest must
    // be kept for the next.
    char buf[3];
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    // Closing the sending side must still work after the upstream has ended its own: the two
    // directions end separately.
    EXPECT_FALSE(conn->CloseWrite());
  }));
  rig.up.Wait();
  EXPECT_EQ(status, 101);
  EXPECT_TRUE(taken);
  EXPECT_EQ(got, "EARLYpong");
  EXPECT_EQ(upstreamGot, "ping");
}

// An upstream that switches protocols before it has the request body: the
// rest of the body still goes out before the connection is handed on, so
// the new protocol's bytes come after it, never among it.
TEST(TransportSwitch, RequestBodyGoesOutBeforeTheConnectionIsHandedOn) {
  // Three reads of the trickling body, about 60 ms in all, so the 101 arrives while the body is
  // still being sent.
  constexpr std::size_t kBody = 3 * 1024;
  std::string upstreamGot;
  OneUpstream rig([&](Peer& p) {
    p.ReadHead();
    p.Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
    // Waits for the body and the 4 bytes of "ping" together, in whatever order they come; the
    // checks at the end look at the order.
    upstreamGot = p.ReadN(kBody + 4);
  });
  rig.req.method = "POST";
  rig.req.header.Add("Connection", "Upgrade");
  rig.req.header.Add("Upgrade", "echo");
  TrickleBody body;  // 1 KiB a read, 20 ms apart
  rig.req.body = &body;
  rig.req.contentLength = kBody;
  int status = 0;
  ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
    auto r = co_await rig.t.RoundTrip(rig.req);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) co_return;
    status = (*r)->status;
    auto conn = (*r)->TakeConn();
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // Written as soon as the connection is handed over, which is when it would land among the body
    // bytes if the writer were still at work.
    EXPECT_FALSE(co_await conn->Write(std::span<const char>("ping", 4)));
    char buf[16];
    // Holds the connection until the upstream has read everything and ended; returning at once
    // would drop it while bytes may still be on their way.
    co_await conn->Read(buf);  // the upstream's end
  }));
  rig.up.Wait();
  EXPECT_EQ(status, 101);
  ASSERT_EQ(upstreamGot.size(), kBody + 4);
  // Bytes 0 to 3071 must be the body, so "ping" has to start at 3072. The check after it makes
  // sure that there is nothing but 'b' before that point.
  EXPECT_EQ(upstreamGot.find("ping"), kBody) << "the new protocol's bytes came among the body's";
  EXPECT_EQ(upstreamGot.find_first_not_of('b'), kBody);
}

TEST(TransportCancel, ClosesTheUpstreamConnection) {
  struct Case {
    std::string name;
    std::string response;  // sent before the upstream waits; "" sends nothing
  };
  const std::vector<Case> cases = {
      {"while awaiting the head", ""},
      {"while reading the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays unset if nothing comes within 5 s, which would mean that the client left the
    // connection open after the cancel.
    std::optional<std::string> afterCancel;
    OneUpstream rig([&](Peer& p) {
      p.ReadRequest();
      if (!c.response.empty()) {
        // The second response promises 100 bytes and sends 3, so the client reads "abc" and then
        // waits for the rest when the cancel strikes.
        p.Write(c.response);
      }
      afterCancel = p.ReadSome(5s);
    });
    platform::http::Cancellation cancel;
    rig.req.cancel = &cancel;
    platform::Error err;
    ASSERT_TRUE(RunClient([&]() -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(ex, 150ms);
      // Started before the round trip and not awaited, so it fires while the coroutine below is
      // suspended: in RoundTrip in the first case, in a body read in the second.
      timer.async_wait([&](boost::system::error_code) { cancel.Cancel(); });
      auto r = co_await rig.t.RoundTrip(rig.req);
      if (!r) {
        err = r.error();
        co_return;
      }
      char buf[64];
      for (;;) {
        auto n = co_await (*r)->GetBody().Read(buf);
        if (!n) {
          err = n.error();
          break;
        }
        // A regular end would leave err empty, so a cancel mistaken for the end of the body fails
        // the check below.
        if (*n == 0) break;
      }
    }));
    rig.up.Wait();
    // The same error must come out whether the cancel ended the round trip or a body read.
    EXPECT_TRUE(platform::Is(err, platform::ErrCanceled)) << err.Message();
    EXPECT_EQ(afterCancel, std::optional<std::string>(""));  // EOF: the client closed
  }
}

}  // namespace
