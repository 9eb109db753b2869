// The forwarder on its own, driven with a response writer that records
// what it is asked to do, against scripted upstreams; then the proxy behind
// a real server against clients whose request body fails (the fault is the
// client's, in the reply, the close and the log line) and hostile upstreams.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/context/context.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/reverseproxy/adapter/http/forwarder.hpp"
#include "internal/reverseproxy/adapter/http/proxy.hpp"
#include "support/net.hpp"
#include "support/support.hpp"
#include "tests/platform/http/client/transport_upstream.hpp"
#include "tests/platform/http/server/server_test_util.hpp"

namespace reverseproxy::adapter::http {
namespace {

using namespace std::chrono_literals;

struct OneRoute : ports::RouteReader {
  std::uint16_t port = 0;
  platform::Result<std::vector<ports::Route>> List(const platform::Context&) override {
    return std::vector<ports::Route>{{"a.example", port}};
  }
};

// Log lines go to a file of the test's own while it lives.
class CapturedLog {
 public:
  CapturedLog() : fd_(::open(dir_.File("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)) {
    previous_ = platform::log::SetOutput(fd_);
  }
  ~CapturedLog() {
    platform::log::SetOutput(previous_);
    ::close(fd_);
  }
  std::string Text() const { return testsupport::ReadFile(dir_.File("log")); }
  // The lines without the time each begins with ("2006/01/02 15:04:05 ").
  std::string Untimed() const {
    std::string out;
    const std::string text = Text();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      out.append(text, std::min(at + 20, end), end - std::min(at + 20, end));
      at = end;
    }
    return out;
  }

 private:
  testsupport::TempDir dir_;
  int fd_;
  int previous_ = 2;
};

// A response writer that records, in order, what the forwarder asks of it:
// "<1xx status> <fields>", "status <status>", "write <bytes>", "flush",
// "switch <fields>", "tunnel", "abort". The head's fields at the final
// status are kept whole in head; failWrites makes every write fail, as for
// a client that went away; failSwitch the same for a protocol switch.
class RecordingWriter : public platform::http::ResponseWriter {
 public:
  using Error = platform::Error;
  using Header = platform::http::Header;
  template <class T>
  using Task = platform::http::Task<T>;

  std::vector<std::string> events;
  Header head;
  Header trailer;
  bool failWrites = false;
  bool failSwitch = false;
  // Runs at the first body write (a client that goes away while served, say).
  std::function<void()> onFirstWrite;

  Header& GetHeader() override { return header_; }
  Task<Error> WriteHeader(int status) override {
    if (status >= 100 && status < 200) {
      events.push_back(std::to_string(status) + " " + fields(header_));
      header_ = Header();
    } else if (status_ == 0) {
      status_ = status;
      head = header_;
      events.push_back("status " + std::to_string(status));
    }
    co_return Error();
  }
  Task<Error> Write(std::span<const char> data) override {
    if (onFirstWrite) {
      std::exchange(onFirstWrite, nullptr)();
    }
    events.push_back("write " + std::string(data.data(), data.size()));
    co_return failWrites ? Error::New("write: broken pipe") : Error();
  }
  Task<Error> Flush() override {
    events.emplace_back("flush");
    co_return failWrites ? Error::New("write: broken pipe") : Error();
  }
  Header& Trailer() override { return trailer; }
  Task<platform::Result<std::unique_ptr<platform::http::Conn>>> Hijack() override {
    events.emplace_back("hijack");
    co_return platform::Fail(Error::New("not here"));
  }
  Task<platform::Result<std::unique_ptr<platform::http::Conn>>> SwitchProtocols(const Header& more) override {
    events.push_back("switch " + fields(more));
    if (failSwitch) {
      co_return platform::Fail(Error::New("client went away"));
    }
    co_return std::make_unique<ClosedConn>();
  }
  Task<void> Tunnel(std::unique_ptr<platform::http::Conn> client,
                    std::unique_ptr<platform::http::Conn> other) override {
    events.emplace_back(client && other ? "tunnel" : "tunnel without a connection");
    if (other) {
      other->Close();
    }
    co_return;
  }
  void Abort() override { events.emplace_back("abort"); }

 private:
  // What a taken-over client connection is here: nothing is read or written.
  struct ClosedConn : platform::http::Conn {
    Task<platform::Result<std::size_t>> Read(std::span<char>) override { co_return 0; }
    Task<Error> Write(std::span<const char>) override { co_return Error(); }
    Error CloseWrite() override { return Error(); }
    void Close() override {}
    void StopReading() override {}
    int Release() override { return -1; }
  };
  static std::string fields(const Header& h) {
    std::string s;
    for (const auto& f : h) {
      s.append(s.empty() ? "" : "; ").append(f.name).append(": ").append(f.value);
    }
    return s;
  }
  Header header_;
  int status_ = 0;
};

// A request body whose read fails with err (after giving its first piece).
class FailingBody : public platform::http::Body {
 public:
  explicit FailingBody(platform::Error err) : err_(std::move(err)) {}
  platform::http::Task<platform::Result<std::size_t>> Read(std::span<char> buf) override {
    if (!gave_) {
      gave_ = true;
      buf[0] = 'x';
      co_return 1;
    }
    co_return platform::Fail(err_);
  }
  const platform::http::Header& Trailer() const override { return trailer_; }

 private:
  platform::Error err_;
  bool gave_ = false;
  platform::http::Header trailer_;
};

// A client's request as the server hands it to the handler.
struct ClientRequest {
  platform::http::Request r;
  platform::http::Cancellation cancel;
  transporttest::StringBody noBody{{}};
  explicit ClientRequest(std::string method = "GET") {
    r.method = std::move(method);
    r.target = "/";
    r.path = "/";
    r.host = "a.example";
    r.remoteAddr = "192.0.2.7:4000";
    r.header.Add("Host", "a.example");
    r.body = &noBody;
    r.cancel = &cancel;
  }
};

// One Serve of the forwarder to port with the writer w; false when it did
// not end within the client's time.
bool serveOnce(std::uint16_t port, RecordingWriter& w, platform::http::Request& r) {
  platform::http::Transport transport;
  const Forwarder fwd(transport, port);
  return transporttest::RunClient([&]() -> boost::asio::awaitable<void> { co_await fwd.Serve(w, r); });
}

using Events = std::vector<std::string>;

// How the upstream's answer reaches the writer: when the head goes out
// (at once for a stream of unknown length or an event stream), each body
// read passed on as it came (a known length's last piece goes out with the
// response's end, not flushed on its own), informational heads with their
// fields, and trailers after a flush that fixes the chunked framing.
TEST(Forwarder, PassesTheAnswerOnAsItComes) {
  struct Case {
    const char* name;
    std::string answer;
    Events want;
    std::vector<std::pair<std::string, std::string>> trailer;
    std::string later = {};  // written after a pause, when not empty
  } cases[] = {
      {"known length: the whole body came with the head, it goes out with the end",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       {"status 200", "write hello"},
       {}},
      {"known length: a read shorter than the buffer is flushed, the last piece goes out with the end",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       {"status 200", "write hello", "flush", "write world"},
       {},
       "world"},
      {"event stream of known length: the head goes out at once",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 5\r\n\r\nhello",
       {"status 200", "flush", "write hello", "flush"},
       {}},
      {"unknown length: the head goes out at once",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {"status 200", "flush", "write hello", "flush"},
       {}},
      {"unknown length: the chunks that came together go out in one write",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       {"status 200", "flush", "write hello world", "flush"},
       {}},
      // The transport frames the body by the list's one length, but the
      // response declares none: the head goes out at once.
      {"a length given as a list of equal ones",
       "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello",
       {"status 200", "flush", "write hello", "flush"},
       {}},
      {"announced trailers",
       "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\nX-Sum: 9\r\n\r\n",
       {"status 200", "flush", "write hello", "flush", "flush"},
       {{"X-Sum", "9"}}},
      {"trailers nobody announced",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n",
       {"status 200", "flush", "write hello", "flush", "flush"},
       {{"X-A", "1"}, {"X-B", "2"}}},
      {"informational heads first, with their own fields",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {"103 Link: </a.css>", "102 ", "status 200", "write ok"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The later piece is written once the first has reached the writer.
    std::promise<void> wrote;
    auto passedOn = wrote.get_future();
    testsupport::Upstream up([&](testsupport::Peer& p) {
      p.ReadRequest();
      p.Write(c.answer);
      if (!c.later.empty()) {
        passedOn.wait_for(5s);
        p.Write(c.later);
      }
      p.ReadSome(5s);
    });
    RecordingWriter w;
    if (!c.later.empty()) {
      w.onFirstWrite = [&wrote] { wrote.set_value(); };
    }
    ClientRequest req;
    CapturedLog log;
    ASSERT_TRUE(serveOnce(up.Port(), w, req.r));
    EXPECT_EQ(w.events, c.want);
    std::vector<std::pair<std::string, std::string>> trailer;
    for (const auto& f : w.trailer) {
      trailer.emplace_back(f.name, f.value);
    }
    EXPECT_EQ(trailer, c.trailer);
    EXPECT_FALSE(w.head.Has("Link")) << "an informational head's field in the final one";
    EXPECT_EQ(log.Text(), "");
  }
}

// A request body still going out when the whole answer has come: the
// response ends only once the rest of the body went out too (within the
// transport's grace), so the upstream reads all of it. An answer taken for
// ended while its request writer runs would cut the body.
TEST(Forwarder, AnswerBeforeTheBodyEndsWaitsForTheBody) {
  std::promise<std::string> got;
  auto bodyRead = got.get_future();
  testsupport::Upstream up([&](testsupport::Peer& p) {
    p.ReadHead();
    p.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    got.set_value(p.ReadN(6));
    p.ReadSome(5s);
  });
  platform::http::TransportSettings settings;
  settings.requestFinishGrace = 10s;
  platform::http::Transport transport(settings);
  const Forwarder fwd(transport, up.Port());
  transporttest::PausingBody body(200ms);
  ClientRequest req("POST");
  req.r.body = &body;
  req.r.contentLength = 6;
  req.r.header.Add("Content-Length", "6");
  RecordingWriter w;
  ASSERT_TRUE(
      transporttest::RunClient([&]() -> boost::asio::awaitable<void> { co_await fwd.Serve(w, req.r); }));
  // The answer is passed on at once: its end waits for the writer.
  EXPECT_EQ(w.events, (Events{"status 200", "write ok", "flush"}));
  ASSERT_EQ(bodyRead.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(bodyRead.get(), "abcdef");
}

// What ends an answer under way: the client's side failing (the forwarder
// stops at once and closes it), the upstream's body failing (logged once,
// as the upstream's) and a request given up meanwhile (closed, and nothing
// logged: nobody waits for the answer).
TEST(Forwarder, AnswerCutShort) {
  struct Case {
    const char* name;
    std::string answer;  // the upstream closes after it
    bool failWrites;
    bool cancelAtWrite;
    Events want;
    std::string logged;
  } cases[] = {
      {"client's write fails",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       true,
       false,
       {"status 200", "write hello", "abort"},
       ""},
      {"client's flush of the head fails",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       true,
       false,
       {"status 200", "flush", "abort"},
       ""},
      {"upstream body cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       false,
       false,
       {"status 200", "write hello", "flush", "abort"},
       "proxy: error reading upstream body: http: unexpected EOF reading response body\n"},
      {"upstream body framing broken",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       false,
       false,
       {"status 200", "flush", "abort"},
       "proxy: error reading upstream body: http: malformed response body: malformed chunked encoding\n"},
      {"request given up under the answer",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       false,
       true,
       {"status 200", "write hello", "flush", "abort"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Upstream up([&](testsupport::Peer& p) {
      p.ReadRequest();
      p.Write(c.answer);
    });
    RecordingWriter w;
    w.failWrites = c.failWrites;
    ClientRequest req;
    if (c.cancelAtWrite) {
      w.onFirstWrite = [&] { req.cancel.Cancel(); };
    }
    CapturedLog log;
    ASSERT_TRUE(serveOnce(up.Port(), w, req.r));
    EXPECT_EQ(w.events, c.want);
    EXPECT_EQ(log.Untimed(), c.logged);
  }
}

// Exchanges that fail before any of the answer went out: the one log line
// names the host, the upstream and the cause, and the client is told with
// the status that fits whose fault it was.
TEST(Forwarder, FailedExchangesAreRepliedToAndLoggedOnce) {
  using platform::Error;
  struct Case {
    const char* name;
    std::string upgrade;  // the client's Upgrade value, "" for none
    std::string answer;   // the upstream's, "" for none: it then takes the request and waits
    Error bodyErr;        // the client's request body fails with this after one byte, as the server's does
    bool failSwitch;
    std::string status;  // of the reply
    std::string replied;
    std::string logged;
    bool reachesUpstream;
  } cases[] = {
      {"client asks to switch to a protocol that is not ASCII",
       "w\xc3\xa9",
       "",
       {},
       false,
       "502",
       "upstream unavailable\n",
       "error=client tried to switch to invalid protocol \"w\xc3\xa9\"\n",
       false},
      {"upstream switches to a protocol that is not ASCII",
       "websocket",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: w\xc3\xa9\r\n\r\n",
       {},
       false,
       "502",
       "upstream unavailable\n",
       "error=backend tried to switch to invalid protocol \"w\xc3\xa9\"\n",
       true},
      {"upstream switches to another protocol",
       "websocket",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
       {},
       false,
       "502",
       "upstream unavailable\n",
       "error=backend tried to switch protocol \"h2c\" when \"websocket\" was requested\n",
       true},
      {"client gone before the switch",
       "websocket",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n\r\n",
       {},
       true,
       "502",
       "upstream unavailable\n",
       "error=protocol switch failed: client went away\n",
       true},
      {"client's body framing broken", "", "", platform::http::ErrBodyMalformed, false, "400",
       "malformed request body\n", "error=client sent a malformed request body: malformed chunked encoding\n",
       true},
      {"client's trailers too large", "", "", platform::http::ErrBodyTrailer, false, "431",
       "request trailer too large\n",
       "error=client sent a malformed request body: trailer section too large\n", true},
      {"client's body stalled", "", "", platform::http::ErrBodyTimeout, false, "408",
       "request body timed out\n",
       "error=client's request body stalled: http: read request body: http: request body read timed out\n",
       true},
      {"upstream not HTTP",
       "",
       "SSH-2.0-x\r\n\r\n",
       {},
       false,
       "502",
       "upstream unavailable\n",
       "error=http: malformed response from upstream: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Upstream up([&](testsupport::Peer& p) {
      p.ReadHead();
      if (!c.answer.empty()) {
        p.Write(c.answer);
      }
      while (auto got = p.ReadSome(5s)) {
        if (got->empty()) {
          return;
        }
      }
    });
    RecordingWriter w;
    w.failSwitch = c.failSwitch;
    ClientRequest req(c.bodyErr ? "POST" : "GET");
    FailingBody body(c.bodyErr);
    if (c.bodyErr) {
      req.r.contentLength = std::nullopt;
      req.r.body = &body;
    }
    if (!c.upgrade.empty()) {
      req.r.header.Add("Connection", "Upgrade");
      req.r.header.Add("Upgrade", c.upgrade);
    }
    CapturedLog log;
    ASSERT_TRUE(serveOnce(up.Port(), w, req.r));
    Events want;
    if (c.failSwitch) {
      want.push_back("switch Connection: Upgrade; Upgrade: WebSocket");
    }
    want.push_back("status " + c.status);
    want.push_back("write " + c.replied);
    EXPECT_EQ(w.events, want);
    EXPECT_EQ(w.head.Has("Upgrade"), false) << "the refused switch's field went to the client";
    const std::string logged = log.Untimed();
    EXPECT_EQ(logged.rfind("proxy error: host=\"a.example\" target=\"127.0.0.1:" + std::to_string(up.Port()) +
                               "\" error=",
                           0),
              0u)
        << logged;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    EXPECT_EQ(httptest::Count(logged, "\n"), 1) << logged;
    if (!c.reachesUpstream) {
      EXPECT_EQ(up.Accepted(), 0) << "the upstream was asked";
    }
  }
}

// A switch both sides agree on (in any case) goes out with the upstream's
// fields, and the tunnel gets both connections.
TEST(Forwarder, AgreedSwitchBecomesATunnel) {
  std::optional<std::string> afterSwitch;
  testsupport::Upstream up([&](testsupport::Peer& p) {
    p.ReadRequest();
    p.Write(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\nX-Up: 1\r\n\r\n");
    afterSwitch = p.ReadSome(5s);
  });
  RecordingWriter w;
  ClientRequest req;
  req.r.header.Add("Connection", "Upgrade");
  req.r.header.Add("Upgrade", "websocket");
  CapturedLog log;
  ASSERT_TRUE(serveOnce(up.Port(), w, req.r));
  up.Wait();
  EXPECT_EQ(w.events, (Events{"switch Connection: Upgrade; Upgrade: WebSocket; X-Up: 1", "tunnel"}));
  EXPECT_EQ(afterSwitch, std::optional<std::string>("")) << "the tunnel's end closes the upstream";
  EXPECT_EQ(log.Text(), "");
}

// Takes what the proxy sends until it closes (or nothing comes for 5 s).
void readUntilClosed(testsupport::Peer& p) {
  while (auto got = p.ReadSome(5s)) {
    if (got->empty()) {
      return;
    }
  }
}

// An upstream that takes the request head (and says so) and then waits for
// the rest, as one does for a body: nothing it does can end the exchange.
void patientUpstream(testsupport::Peer& p, std::counting_semaphore<>& heads) {
  p.ReadHead();
  heads.release();
  readUntilClosed(p);
}

TEST(Forwarder, ClientBodyFaultsAreTheClientsInReplyCloseAndLog) {
  struct Case {
    const char* name;
    std::string first;  // sent at once, head included
    std::string later;  // sent once the head reached the upstream; empty: nothing more (a stall)
    std::string status;
    std::string logged;
  } cases[] = {
      {"stalled length body", "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 100\r\n\r\n0123456789",
       "", "408 Request Timeout",
       "error=client's request body stalled: http: read request body: http: request body read timed out"},
      {"stalled chunked body",
       "POST / HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "",
       "408 Request Timeout", "error=client's request body stalled: "},
      {"malformed chunk", "POST / HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "lo\r\nzz\r\n", "400 Bad Request", "error=client sent a malformed request body: "},
  };
  std::counting_semaphore<> heads(0);
  testsupport::Upstream upstream{
      std::function<void(testsupport::Peer&)>([&](testsupport::Peer& p) { patientUpstream(p, heads); })};
  OneRoute routes;
  routes.port = upstream.Port();
  auto proxy = Proxy::New(platform::Context::Background(), routes);
  ASSERT_TRUE(proxy);
  for (const auto& c : cases) {
    CapturedLog log;
    {
      platform::http::ServerSettings s;
      s.addr = "127.0.0.1:0";
      s.threads = 1;
      s.progressTimeout = 300ms;
      s.idleTimeout = 30s;
      platform::http::Server server(s, **proxy);
      ASSERT_FALSE(server.Listen());
      ASSERT_FALSE(server.Serve());
      httptest::RawClient client(server.Port());
      client.Send(c.first);
      ASSERT_TRUE(heads.try_acquire_for(5s)) << c.name << ": the head never reached the upstream";
      if (!c.later.empty()) {
        client.Send(c.later);
      }
      const auto start = std::chrono::steady_clock::now();
      bool closed = false;
      const std::string resp = client.ReadAll(&closed);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(resp.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << c.name << ": " << resp;
      EXPECT_NE(resp.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << resp;
      EXPECT_TRUE(closed) << c.name << ": the connection stayed open";
      EXPECT_LT(took, 3s) << c.name;
      EXPECT_FALSE(httptest::ShutdownNow(server, 2s)) << c.name;
    }
    const std::string logged = log.Text();
    EXPECT_EQ(httptest::Count(logged, "\n"), 1) << c.name << ": " << logged;
    EXPECT_NE(logged.find("proxy error: host=\"a.example\""), std::string::npos) << c.name << ": " << logged;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << ": " << logged;
    EXPECT_EQ(logged.find("upstream"), std::string::npos) << c.name << ": " << logged;
  }
}

// An upstream that answers at once and goes on taking the body: the
// response is under way when the client's body fails.
void answeringUpstream(testsupport::Peer& p) {
  p.ReadHead();
  p.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  readUntilClosed(p);
}

// With the response under way there is no status left to tell the client:
// the response is cut off and the connection closed, and the one log line
// still names the client's body, not the upstream.
TEST(Forwarder, ClientBodyFaultsUnderAnAnswerAreTheClientsInTheLog) {
  struct Case {
    const char* name;
    std::string later;  // sent once the answer's first chunk came; empty: nothing more (a stall)
    std::string logged;
  } cases[] = {
      {"stalled body", "",
       "proxy: client's request body stalled: http: read request body: http: request body read timed out\n"},
      {"malformed chunk", "lo\r\nzz\r\n",
       "proxy: client sent a malformed request body: malformed chunked encoding\n"},
  };
  testsupport::Upstream upstream{std::function<void(testsupport::Peer&)>(answeringUpstream)};
  OneRoute routes;
  routes.port = upstream.Port();
  auto proxy = Proxy::New(platform::Context::Background(), routes);
  ASSERT_TRUE(proxy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    {
      platform::http::ServerSettings s;
      s.addr = "127.0.0.1:0";
      s.threads = 1;
      s.progressTimeout = 300ms;
      s.idleTimeout = 30s;
      platform::http::Server server(s, **proxy);
      ASSERT_FALSE(server.Listen());
      ASSERT_FALSE(server.Serve());
      httptest::RawClient client(server.Port());
      client.Send("POST / HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
      std::string resp = client.ReadUntil("5\r\nhello\r\n");
      if (!c.later.empty()) {
        client.Send(c.later);
      }
      const auto start = std::chrono::steady_clock::now();
      bool closed = false;
      resp += client.ReadAll(&closed);
      EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
      EXPECT_TRUE(resp.ends_with("5\r\nhello\r\n")) << "cut off after the chunk that came: " << resp;
      EXPECT_TRUE(closed) << "the connection stayed open";
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
      EXPECT_FALSE(httptest::ShutdownNow(server, 2s));
    }
    const std::string logged = log.Text();
    EXPECT_EQ(httptest::Count(logged, "\n"), 1) << logged;
    EXPECT_TRUE(logged.ends_with(c.logged)) << logged;
    EXPECT_EQ(logged.find("upstream"), std::string::npos) << logged;
  }
}

// Upstreams whose answers are not HTTP, or that stop taking the request:
// each is a failed exchange, logged once. A request whose upstream stopped
// taking it ends within the progress deadline with its connection, and
// leaves nothing for a graceful shutdown to wait for.
TEST(Forwarder, HostileUpstreamsInReplyCloseAndLog) {
  struct Case {
    const char* name;
    std::string answer;  // written once the upstream has taken the head's first bytes
    bool largeBody;      // the client streams a body the upstream never reads
    std::string wantStart;
    bool wantClose;
    std::string logged;
  } cases[] = {
      {"status below 100", "HTTP/1.1 099 X\r\nContent-Length: 2\r\n\r\nhi", false,
       "HTTP/1.1 502 Bad Gateway\r\n", false,
       "proxy error: host=\"a.example\" target=\"127.0.0.1:{port}\" "
       "error=http: malformed response from upstream: invalid status code 99\n"},
      {"status above 599", "HTTP/1.1 600 X\r\nContent-Length: 2\r\n\r\nhi", false,
       "HTTP/1.1 502 Bad Gateway\r\n", false,
       "error=http: malformed response from upstream: invalid status code 600\n"},
      {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       false, "HTTP/1.1 502 Bad Gateway\r\n", false,
       "error=http: malformed response from upstream: unsupported transfer coding \"gzip, chunked\"\n"},
      {"identity", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nhi", false,
       "HTTP/1.1 502 Bad Gateway\r\n", false,
       "error=http: malformed response from upstream: unsupported transfer coding \"identity\"\n"},
      {"body never read, no answer", "", true, "HTTP/1.1 502 Bad Gateway\r\n", true,
       "error=http: timeout writing request to upstream\n"},
      {"body never read, answer under way",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, "HTTP/1.1 200 OK\r\n",
       true, "proxy: error reading upstream body: http: timeout writing request to upstream\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    testsupport::Upstream upstream([&](int fd) {
      char b[512];
      if (::recv(fd, b, sizeof b, 0) <= 0) {
        return;
      }
      testsupport::SendAll(fd, c.answer);
      released.wait_for(10s);
    });
    OneRoute routes;
    routes.port = upstream.Port();
    platform::http::TransportSettings ts;
    ts.writeProgressTimeout = 300ms;
    auto proxy = Proxy::New(platform::Context::Background(), routes, ts);
    ASSERT_TRUE(proxy);
    CapturedLog log;
    {
      platform::http::ServerSettings s;
      s.addr = "127.0.0.1:0";
      s.threads = 1;
      s.idleTimeout = 30s;
      platform::http::Server server(s, **proxy);
      ASSERT_FALSE(server.Listen());
      ASSERT_FALSE(server.Serve());
      int fd = testsupport::Dial(server.Port());
      ASSERT_GE(fd, 0);
      std::atomic<bool> stop{false};
      std::thread sender;
      if (c.largeBody) {
        timeval tv{0, 100'000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        testsupport::SendAll(fd, "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 268435456\r\n\r\n");
        sender = std::thread([&] {
          const std::string piece(65536, 'x');
          for (std::size_t sent = 0; !stop && sent < (std::size_t{256} << 20);) {
            ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
              return;
            }
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
          }
        });
      } else {
        testsupport::SendAll(fd, "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n");
      }
      const auto start = std::chrono::steady_clock::now();
      std::string resp = c.wantClose ? testsupport::ReadAll(fd) : testsupport::ReadResponse(fd);
      const auto took = std::chrono::steady_clock::now() - start;
      stop = true;
      if (sender.joinable()) {
        sender.join();
      }
      ::close(fd);
      EXPECT_EQ(resp.rfind(c.wantStart, 0), 0u) << resp;
      if (c.wantStart.find("502") != std::string::npos) {
        EXPECT_EQ(testsupport::BodyOf(resp), "upstream unavailable\n") << resp;
      }
      if (c.wantClose) {
        EXPECT_LT(took, 3s) << "the connection stayed open";
        if (c.wantStart.find("502") != std::string::npos) {
          EXPECT_NE(resp.find("\r\nConnection: close\r\n"), std::string::npos) << resp;
        }
        EXPECT_EQ(resp.find("0\r\n\r\n"), std::string::npos) << "an aborted response got its last chunk";
      }
      release.set_value();
      EXPECT_FALSE(httptest::ShutdownNow(server, 2s));
    }
    std::string want = c.logged;
    if (auto at = want.find("{port}"); at != std::string::npos) {
      want.replace(at, 6, std::to_string(upstream.Port()));
    }
    const std::string logged = log.Text();
    EXPECT_EQ(httptest::Count(logged, "\n"), 1) << logged;
    EXPECT_NE(logged.find(want), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace reverseproxy::adapter::http
