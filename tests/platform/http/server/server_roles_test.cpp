// The roles of a served connection on their own: each over a loopback
// socket pair, with a stand-in for the connection it serves (ServerLink)
// that records what it is asked and drives nothing by itself. The test
// runs the event loop, so that it chooses what happens between the steps.

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "internal/platform/http/server/server_body.hpp"
#include "internal/platform/http/server/server_closing.hpp"
#include "internal/platform/http/server/server_core.hpp"
#include "internal/platform/http/server/server_deadlines.hpp"
#include "internal/platform/http/server/server_exchange.hpp"
#include "internal/platform/http/server/server_head_reader.hpp"
#include "internal/platform/http/server/server_link.hpp"
#include "internal/platform/http/server/server_reader.hpp"
#include "internal/platform/http/server/server_wake.hpp"
#include "internal/platform/http/server/server_watch.hpp"
#include "internal/platform/http/server/server_writer.hpp"
#include "internal/platform/http/wire/wire.hpp"
#include "support/net.hpp"

namespace platform::http::detail {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on loopback: the served socket and the client's.
struct Pair {
  Pair() {
    const auto [dialled, accepted] = testsupport::TcpPair();
    peer.assign(Tcp::v4(), dialled);
    mine.assign(Tcp::v4(), accepted);
  }
  // Exactly n bytes from the client's side.
  std::string Read(std::size_t n) {
    std::string got(n, '\0');
    asio::read(peer, asio::buffer(got));
    return got;
  }
  void Send(std::string_view s) { asio::write(peer, asio::buffer(s)); }
  // Until the served socket has something to read.
  void AwaitInput() {
    pollfd pfd{mine.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "nothing came";
  }
  // Writes on the served socket until the kernel takes no more; returns how
  // much it took. Small buffers on both sides keep that little.
  std::size_t FillMine() {
    mine.set_option(asio::socket_base::send_buffer_size(4096));
    peer.set_option(asio::socket_base::receive_buffer_size(4096));
    std::size_t total = 0;
    const std::string chunk(1024, 'f');
    for (std::size_t unit : {chunk.size(), std::size_t{1}}) {
      for (;;) {
        ssize_t n = ::send(mine.native_handle(), chunk.data(), unit, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
          break;
        }
        total += static_cast<std::size_t>(n);
      }
    }
    return total;
  }

  asio::io_context ioc{1};
  Tcp::socket mine{ioc};
  Tcp::socket peer{ioc};
};

// Runs the loop until f is ready (5 s at most) and gives its result.
template <class T>
T finish(asio::io_context& ioc, std::future<T>& f) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
    ioc.restart();
    ioc.run_one_for(50ms);
  }
  if (f.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "still pending after 5 s";
    ioc.stop();
    std::abort();  // its frame refers to this test's locals
  }
  return f.get();
}

template <class T>
T await(asio::io_context& ioc, Task<T> t) {
  auto f = asio::co_spawn(ioc, std::move(t), asio::use_future);
  return finish(ioc, f);
}

// Puts bytes into the reader's buffer as if read already.
void hold(ClientReader& reader, std::string_view bytes) {
  if (bytes.empty()) {
    return;  // nothing to copy (and no room to copy it to)
  }
  auto& buf = reader.Buffer();
  auto room = buf.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  buf.commit(bytes.size());
}

// Runs the loop until done() (5 s at most).
template <class Done>
void runUntil(asio::io_context& ioc, Done done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    ioc.restart();
    ioc.run_one_for(50ms);
  }
  EXPECT_TRUE(done()) << "not done after 5 s";
}

// Runs what is ready now, without waiting.
void settle(asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

// The connection as its roles see it: states the test sets, and a record of
// what the roles asked.
class StandIn final : public ServerLink {
 public:
  explicit StandIn(Tcp::socket& s, const asio::io_context::executor_type& ex)
      : reader_(s, nullptr), writer_(s, *this), wake_(ex) {}

  bool TakenOver() const override { return false; }
  bool Closing() const override { return closing; }
  bool TimedOut() const override { return closing && timedOut; }
  ClientWriter& Writer() override { return writer_; }
  Task<Result<std::unique_ptr<Conn>>> TakeOver() override {
    co_return Fail(Error::New("test: no take-over"));
  }
  Task<void> RunTunnel(std::unique_ptr<Conn>, std::unique_ptr<Conn>, Cancellation*) override { co_return; }
  void Close() override { closing = true; }
  ClientReader& Reader() override { return reader_; }
  bool ResponseAborted() const override { return false; }
  bool ResponseStarted() const override { return responseStarted; }
  void ArmRead(Clock::time_point at) override { readBy = at; }
  void DisarmRead() override { readBy = Clock::time_point::max(); }
  std::chrono::milliseconds ProgressTimeout() const override { return 5000ms; }
  std::chrono::milliseconds ReadHeaderTimeout() const override { return 5000ms; }
  void ArmWrite(Clock::time_point at) override { writeBy = at; }
  void DisarmWrite() override { writeBy = Clock::time_point::max(); }
  void WriteFailed(Wrote what) override { failed.push_back(what); }
  void ScheduleWatch() override {}
  void NoteBytes() override {}
  void Wake() override { wake_.Wake(); }
  Task<void> WaitWake() override { return wake_.Wait(); }

  bool closing = false;
  bool timedOut = false;
  bool responseStarted = false;
  Clock::time_point readBy = Clock::time_point::max();
  Clock::time_point writeBy = Clock::time_point::max();
  std::vector<Wrote> failed;

 private:
  ClientReader reader_;
  ClientWriter writer_;
  ConnWake wake_;
};

// ---- ClientReader ----

TEST(ClientReader, AHeadsRoomGrowsWithinItsLimitAndTheBudget) {
  constexpr std::size_t kKeep = ClientReader::kKeepReadBuffer;
  constexpr std::size_t kStep = ClientReader::kReadSize;
  struct Case {
    const char* name;
    std::size_t held;    // bytes of a head read so far, filling the buffer
    std::size_t limit;   // the head's limit
    std::size_t budget;  // what the budget holds at most
    bool want;
    std::size_t charged;  // counted against the budget after
  } cases[] = {
      {"room left: no growth", 100, 1 << 20, 1 << 20, true, 0},
      {"grows within what every connection keeps", 6 * 1024, 1 << 20, 1 << 20, true, 0},
      {"grows past it: the excess is charged", 12 * 1024, 1 << 20, 1 << 20, true, 24 * 1024 - kKeep},
      {"the head's limit caps the growth", 12 * 1024, 8 * 1024, 1 << 20, true, 0},
      {"the budget refuses", 12 * 1024, 1 << 20, 4 * 1024, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    HeadBudget budget(c.budget);
    ClientReader reader(p.mine, &budget);
    hold(reader, std::string(c.held, 'h'));
    const std::size_t before = reader.Capacity();
    EXPECT_EQ(reader.HeadRoom(c.limit), c.want);
    EXPECT_EQ(budget.Held(), c.charged);
    if (c.want) {
      EXPECT_GE(reader.Capacity() - reader.Size(), kStep) << "no room for the next read";
    } else {
      EXPECT_EQ(reader.Capacity(), before) << "grown though the budget refused";
    }
    EXPECT_EQ(reader.Held(), std::string(c.held, 'h')) << "the head read so far is lost";
    // The head taken, what came after it stays; the rest is given back,
    // and with it the charge.
    reader.Buffer().consume(c.held - 3);
    reader.Shrink();
    EXPECT_EQ(reader.Held(), "hhh");
    EXPECT_EQ(budget.Held(), 0u);
    EXPECT_EQ(reader.TakeAll(), "hhh");
    EXPECT_EQ(reader.Size(), 0u);
  }
}

// ---- ClientWriter ----

TEST(ClientWriter, AResponseWriteWaitsOutAContinueBeingWritten) {
  // The "100 Continue" cannot go out yet (the client reads nothing); room
  // comes while no turn of the event loop has seen it, and a response write
  // starts then: it must not go first, though the socket would take it.
  Pair p;
  StandIn conn(p.mine, p.ioc.get_executor());
  const std::size_t filler = p.FillMine();
  bool continueDone = false;
  asio::co_spawn(
      p.ioc,
      [&]() -> Task<void> {
        Error err = co_await conn.Writer().WriteContinue({});
        EXPECT_FALSE(err) << err.Message();
        continueDone = true;
        conn.Wake();  // as the body does once its "100 Continue" is written
      },
      asio::detached);
  settle(p.ioc);
  ASSERT_FALSE(continueDone) << "the socket took the continue at once: nothing to wait out";
  p.Read(filler);

  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const asio::const_buffer piece(response.data(), response.size());
  Error err = await(p.ioc, conn.Writer().Send(&piece, 1));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(continueDone);
  const std::string want = std::string(wire::ContinueHead()) + response;
  EXPECT_EQ(p.Read(want.size()), want);
  EXPECT_TRUE(conn.failed.empty());
}

TEST(ClientWriter, PiecesGoOutWholeAndInOrderUnderTheWriteDeadline) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool full;  // the socket is full first: the write waits for room
  } cases[] = {
      {"one piece", {"hello"}, false},
      {"pieces, empty ones among them", {"", "HTTP/1.1 200 OK\r\n", "", "\r\n", "body"}, false},
      {"eight pieces, the most", {"1", "2", "3", "4", "5", "6", "7", "8"}, false},
      {"a large piece after a full socket", {"head\r\n", std::string(24 * 1024, 'b')}, true},
      {"a small piece, then one larger than the socket takes at once",
       {"head\r\n", std::string(8 << 20, 'c')},
       false},
  };
  // Each case by Send, and by SendAtOnce with Send for what it left.
  for (const auto& c : cases) {
    for (const bool atOnce : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (atOnce ? ", at once first" : ""));
      Pair p;
      StandIn conn(p.mine, p.ioc.get_executor());
      const std::size_t filler = c.full ? p.FillMine() : 0;
      ClientWriter::Pieces pieces;
      std::size_t count = 0;
      std::string want;
      for (const auto& piece : c.pieces) {
        pieces[count++] = asio::const_buffer(piece.data(), piece.size());
        want += piece;
      }
      // The client reads it all meanwhile.
      std::string got;
      std::thread client([&] { got = p.Read(filler + want.size()); });
      const auto before = ServerLink::Clock::now();
      Error err;
      if (!atOnce || !conn.Writer().SendAtOnce(pieces, count, err)) {
        err = await(p.ioc, conn.Writer().Send(pieces, count));
      }
      client.join();
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(got.substr(filler) == want)
          << "got " << got.size() - filler << " bytes, want " << want.size();
      EXPECT_GE(conn.Writer().SentAt(), before);
      EXPECT_EQ(conn.writeBy, ServerLink::Clock::time_point::max()) << "the write deadline is left armed";
      EXPECT_TRUE(conn.failed.empty());
    }
  }
}

TEST(ClientWriter, AFailedWriteBreaksTheResponseAndSaysWhy) {
  // The write waits on a client that reads nothing; then the connection's
  // deadline cuts it (it cancels the socket, with the reason recorded or
  // not) or the client resets.
  struct Case {
    const char* name;
    bool timedOut;  // the connection closes for a time-out
    bool reset;     // the client resets rather than the socket being cancelled
    std::string want;
  } cases[] = {
      {"cut for a time-out", true, false, "http: response write timed out"},
      {"cancelled, not for a time-out", false, false, "write tcp: "},
      {"reset by the client", false, true, "write tcp: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    StandIn conn(p.mine, p.ioc.get_executor());
    p.FillMine();
    const std::string block(64 * 1024, 'x');
    const asio::const_buffer piece(block.data(), block.size());
    auto f = asio::co_spawn(p.ioc, conn.Writer().Send(&piece, 1), asio::use_future);
    settle(p.ioc);
    ASSERT_NE(f.wait_for(0s), std::future_status::ready) << "the write did not wait";
    EXPECT_NE(conn.writeBy, ServerLink::Clock::time_point::max()) << "no write deadline while it waits";
    if (c.reset) {
      p.peer.set_option(asio::socket_base::linger(true, 0));
      p.peer.close();
    } else {
      conn.closing = true;
      conn.timedOut = c.timedOut;
      p.mine.cancel();
    }
    Error err = finish(p.ioc, f);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << err.Message();
    ASSERT_EQ(conn.failed.size(), 1u);
    EXPECT_EQ(conn.failed[0], ServerLink::Wrote::kResponse);
  }
}

// ---- ConnClosing ----

TEST(ConnClosing, UnreadInputIsWhatTheClientMayStillHaveSent) {
  struct Case {
    const char* name;
    bool requestWhole;
    std::string held;     // in the read buffer already
    std::string pending;  // sent, not read from the socket
    bool want;
  } cases[] = {
      {"all read", true, "", "", false},
      {"the request not read to its end", false, "", "", true},
      {"a pipelined request in the buffer", true, "GET", "", true},
      {"bytes waiting in the socket", true, "", "GET / HTTP/1.1\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    StandIn conn(p.mine, p.ioc.get_executor());
    ConnClosing closing(p.mine, conn, conn.Writer());
    hold(conn.Reader(), c.held);
    if (!c.pending.empty()) {
      p.Send(c.pending);
      p.AwaitInput();
    }
    EXPECT_EQ(closing.UnreadInput(c.requestWhole), c.want);
  }
}

TEST(ConnClosing, LingerReadsWhatTheClientStillSendsSoTheCloseIsNoReset) {
  // The client sends what the connection never read (as much as the
  // linger reads at most) and reads nothing until the connection is closed.
  // Closed with that unread, the kernel would answer with a reset, and the
  // client's sends fail; lingered, they all go through, and the client gets
  // the reply, then the end of the stream.
  struct Case {
    const char* name;
    std::optional<int> reply;  // a refusal's canned reply before the linger
  } cases[] = {{"the linger alone", std::nullopt}, {"a refusal's reply, then the linger", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    StandIn conn(p.mine, p.ioc.get_executor());
    ConnClosing closing(p.mine, conn, conn.Writer());
    const std::string unread(ServerBody::kMaxDrain, 'u');
    bool sentAll = false;
    std::thread client([&] {
      boost::system::error_code ec;
      asio::write(p.peer, asio::buffer(unread), ec);
      sentAll = !ec;
    });
    if (c.reply) {
      await(p.ioc, closing.Reply(*c.reply));
    } else {
      await(p.ioc, closing.Linger());
    }
    EXPECT_EQ(conn.readBy, ServerLink::Clock::time_point::max()) << "the linger's deadline is left armed";
    p.mine.close();
    client.join();
    EXPECT_TRUE(sentAll) << "the client's sends failed: the close reset the connection";
    const std::string want = c.reply ? std::string(wire::ClosingReply(*c.reply)) : "";
    boost::system::error_code ec;
    std::string got;
    std::array<char, 4096> chunk;
    for (;;) {
      const std::size_t n = p.peer.read_some(asio::buffer(chunk), ec);
      got.append(chunk.data(), n);
      if (ec) {
        break;
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }
}

// ---- ConnDeadlines ----

TEST(ConnDeadlines, WhichDeadlineLapsedAndWhenToPark) {
  using Lapse = ConnDeadlines::Lapse;
  const auto t0 = ConnDeadlines::Clock::now();
  const auto kNone = ConnDeadlines::kNone;
  struct Case {
    const char* name;
    ConnDeadlines::TimePoint readBy, writeBy;
    std::chrono::milliseconds at;  // now, after t0
    Lapse want;
  } cases[] = {
      {"none set", kNone, kNone, 100s, Lapse::kNone},
      {"read not yet due", t0 + 10ms, kNone, 5ms, Lapse::kNone},
      {"read due", t0 + 10ms, kNone, 10ms, Lapse::kReadOnly},
      {"read due, write not yet", t0 + 10ms, t0 + 20ms, 15ms, Lapse::kReadOnly},
      {"write due", kNone, t0 + 10ms, 10ms, Lapse::kWrite},
      {"both due", t0 + 10ms, t0 + 10ms, 30ms, Lapse::kWrite},
  };
  asio::io_context ioc{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnDeadlines d(ioc.get_executor());
    d.ReadBy(c.readBy);
    d.WriteBy(c.writeBy);
    EXPECT_EQ(d.Lapsed(t0 + c.at), c.want);
  }
  ConnDeadlines d(ioc.get_executor());
  EXPECT_FALSE(d.ParkCame(t0 + 100s)) << "no park time set";
  d.ParkAt(t0 + 10ms);
  EXPECT_FALSE(d.ParkCame(t0 + 5ms));
  EXPECT_TRUE(d.ParkCame(t0 + 10ms));
  EXPECT_FALSE(d.ParkCame(t0 + 20ms)) << "a park time came once is no longer due";
}

// ---- HeadReader ----

// A head reader on the served socket, with the body it frames and the
// settings it reads.
struct Heads {
  explicit Heads(Pair& p, int listenFd = -1)
      : conn(p.mine, p.ioc.get_executor()), deadlines(p.ioc.get_executor()) {
    core.settings.maxHeaderBytes = 8 * 1024;
    core.settings.listenFd = listenFd;
    core.budget = &budget;
    reader.emplace(conn, core, deadlines, conn.Reader(), conn.Writer(), body, remote);
  }
  Task<HeadReader::Got> Read(bool first) { return reader->Read(first, false, x); }

  StandIn conn;
  ServerCore core;
  HeadBudget budget{1 << 20};
  ConnDeadlines deadlines;
  ServerBody body{conn};
  std::string remote = "192.0.2.1:1234";
  std::optional<HeadReader> reader;
  std::unique_ptr<ServerExchange> x;
};

TEST(HeadReader, TheRequestFromItsHeadOrTheRefusal) {
  using Got = HeadReader::Got;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one by one, each once the reader waits
    Got want;
    int refusal;  // when refused
    std::string path;
    std::optional<std::uint64_t> length;
    bool chunked;
    bool close;
    bool owesContinue;
  } cases[] = {
      {"a whole head",
       {"GET /a?b HTTP/1.1\r\nHost: h\r\n\r\n"},
       Got::kRequest,
       0,
       "/a",
       0,
       false,
       false,
       false},
      {"a head in pieces",
       {"POST /p HT", "TP/1.1\r\nHost: h\r\nContent-", "Length: 5\r\n\r\n"},
       Got::kRequest,
       0,
       "/p",
       5,
       false,
       false,
       false},
      {"chunked",
       {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"},
       Got::kRequest,
       0,
       "/",
       std::nullopt,
       true,
       false,
       false},
      {"asked to close",
       {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
       Got::kRequest,
       0,
       "/",
       0,
       false,
       true,
       false},
      {"HTTP/1.0 closes", {"GET / HTTP/1.0\r\n\r\n"}, Got::kRequest, 0, "/", 0, false, true, false},
      {"a body it waits for",
       {"PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"},
       Got::kRequest,
       0,
       "/",
       3,
       false,
       false,
       true},
      {"a broken request line", {"NOT A REQUEST\r\n\r\n"}, Got::kRefused, 400, "", 0, false, false, false},
      {"CONNECT",
       {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"},
       Got::kRefused,
       405,
       "",
       0,
       false,
       false,
       false},
      {"a head past the limit",
       {"GET / HTTP/1.1\r\nX: " + std::string(16 * 1024, 'v') + "\r\n\r\n"},
       Got::kRefused,
       431,
       "",
       0,
       false,
       false,
       false},
      {"a broken chunk with the head",
       {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       Got::kRefused,
       400,
       "",
       0,
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Heads h(p);
    auto f = asio::co_spawn(p.ioc, h.Read(false), asio::use_future);
    for (const auto& piece : c.pieces) {
      settle(p.ioc);
      ASSERT_NE(f.wait_for(0s), std::future_status::ready) << "done before the head came whole";
      EXPECT_NE(h.conn.readBy, ServerLink::Clock::time_point::max()) << "a read waits without a deadline";
      p.Send(piece);
    }
    const Got got = finish(p.ioc, f);
    ASSERT_EQ(got, c.want);
    EXPECT_FALSE(h.reader->Idle());
    EXPECT_EQ(h.conn.readBy, ServerLink::Clock::time_point::max()) << "the head's deadline is left armed";
    if (got == Got::kRefused) {
      EXPECT_EQ(h.reader->Refusal(), c.refusal);
      continue;
    }
    ASSERT_TRUE(h.x);
    const Request& req = h.x->req;
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.contentLength, c.length);
    EXPECT_EQ(req.remoteAddr, h.remote);
    EXPECT_EQ(req.body, &h.body);
    EXPECT_EQ(req.cancel, &h.x->cancel);
    EXPECT_EQ(h.body.Chunked(), c.chunked);
    EXPECT_EQ(h.x->close, c.close);
    EXPECT_EQ(h.body.Expect() == ServerBody::Continue::kOwed, c.owesContinue);
  }
}

TEST(HeadReader, AnIdleWaitParksEndsOrIsOwedTheRequest) {
  using Got = HeadReader::Got;
  struct Case {
    const char* name;
    bool first;
    bool adopted;  // the connection came from an adopted listening socket
    bool serverClosing;
    enum class Then { kNothing, kPark, kClientLeaves, kHead } then;
    Got want;
  } cases[] = {
      {"kept alive, told to park", false, false, false, Case::Then::kPark, Got::kParks},
      {"kept alive, the client leaves", false, false, false, Case::Then::kClientLeaves, Got::kEnds},
      {"the server closes: no wait", false, false, true, Case::Then::kNothing, Got::kEnds},
      {"first on an adopted socket, the server closing: awaited", true, true, true, Case::Then::kHead,
       Got::kRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Heads h(p, c.adopted ? 3 : -1);
    h.core.closing = c.serverClosing;
    auto f = asio::co_spawn(p.ioc, h.Read(c.first), asio::use_future);
    settle(p.ioc);
    if (c.then != Case::Then::kNothing) {
      ASSERT_NE(f.wait_for(0s), std::future_status::ready) << "no wait";
      // Idle until a first byte comes; a first request owed an answer is
      // never idle, so never closed as idle.
      EXPECT_EQ(h.reader->Idle(), !c.adopted);
      if (c.adopted) {
        EXPECT_FALSE(h.reader->Park());
      }
    }
    switch (c.then) {
      case Case::Then::kPark:
        ASSERT_TRUE(h.reader->Park());
        p.mine.cancel();  // what the connection does once Park says so
        break;
      case Case::Then::kClientLeaves:
        p.peer.shutdown(Tcp::socket::shutdown_send);
        break;
      case Case::Then::kHead:
        p.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        break;
      case Case::Then::kNothing:
        break;
    }
    const Got got = finish(p.ioc, f);
    EXPECT_EQ(got, c.want);
    if (got == Got::kParks) {
      EXPECT_EQ(h.conn.Reader().Capacity(), 0u) << "a parking connection keeps its read buffer";
    }
    EXPECT_EQ(h.x != nullptr, got == Got::kRequest) << "an exchange made for no request";
  }
}

// ---- ServerBody ----

// A body of the given framing, its handler about to read it: the socket is
// nobody's, as while a handler runs. held: what came with the head.
struct Body {
  Body(Pair& p, BodyDecoder dec, std::string_view held = {}) : conn(p.mine, p.ioc.get_executor()) {
    hold(conn.Reader(), held);
    body.Begin(x, std::move(dec));
    conn.Reader().Hand(ClientReader::Owner::kNobody);
  }
  // Reads to the end (or the first failure) in reads of up to step bytes.
  Task<Result<std::string>> ReadAll(std::size_t step) {
    std::string out;
    std::vector<char> buf(step);
    for (;;) {
      auto n = co_await body.Read(buf);
      if (!n) {
        co_return Fail(n.error());
      }
      if (*n == 0) {
        co_return out;
      }
      out.append(buf.data(), *n);
    }
  }

  StandIn conn;
  ServerExchange x;
  ServerBody body{conn};
};

TEST(ServerBody, ReadsTheBodyAsFramedWhereverItsBytesAre) {
  HeadBudget budget{1 << 20};
  struct Case {
    const char* name;
    bool chunked;
    std::uint64_t length;             // when not chunked
    std::string held;                 // came with the head
    std::vector<std::string> pieces;  // sent one by one, each once the read waits
    std::string want;
    std::string trailer;  // the value of X-T in the trailer
    std::string after;    // left in the read buffer: the next request
  } cases[] = {
      {"length, all with the head", false, 5, "hello", {}, "hello", "", ""},
      {"length, in pieces", false, 10, "01", {"234", "56789"}, "0123456789", "", ""},
      {"length, then the next request", false, 3, "abcGET /", {}, "abc", "", "GET /"},
      {"chunked, in pieces", true, 0, "3\r\nab", {"c\r\n2\r\nde\r", "\n0\r\n\r\n"}, "abcde", "", ""},
      {"chunked, a trailer, then the next request",
       true,
       0,
       "",
       {"1\r\nz\r\n0\r\nX-T: v\r\n\r\nGET /"},
       "z",
       "v",
       "GET /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Body b(p, c.chunked ? BodyDecoder::Chunked(8 * 1024, &budget) : BodyDecoder::Length(c.length), c.held);
    auto f = asio::co_spawn(p.ioc, b.ReadAll(4), asio::use_future);
    for (const auto& piece : c.pieces) {
      settle(p.ioc);
      ASSERT_NE(f.wait_for(0s), std::future_status::ready) << "done before the body came whole";
      EXPECT_EQ(b.conn.Reader().Reading(), ClientReader::Owner::kBody)
          << "a read waits without owning the socket";
      EXPECT_NE(b.conn.readBy, ServerLink::Clock::time_point::max()) << "a read waits without a deadline";
      p.Send(piece);
    }
    auto got = finish(p.ioc, f);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(b.body.Done());
    const auto* trailer = b.body.Trailer().Get("X-T");
    EXPECT_EQ(trailer ? std::string(*trailer) : "", c.trailer);
    EXPECT_EQ(b.conn.Reader().Reading(), ClientReader::Owner::kNobody) << "the socket is not handed back";
    EXPECT_FALSE(b.x.close);
    EXPECT_EQ(b.conn.Reader().Held(), c.after) << "bytes past the body";
  }
}

TEST(ServerBody, AFailedBodyKeepsItsErrorAndClosesTheConnection) {
  HeadBudget budget{1 << 20};
  struct Case {
    const char* name;
    bool chunked;
    std::string sent;
    enum class Then { kClientLeaves, kTimedOut, kStopped, kConnTimedOut } then;
    std::string want;  // the error's text
  } cases[] = {
      {"the client leaves mid-body", false, "abc", Case::Then::kClientLeaves, "unexpected EOF"},
      {"a broken chunk", true, "3\r\nabc\r\nzz\r\n", Case::Then::kClientLeaves,
       "http: invalid request body: malformed chunked encoding"},
      {"the read stalls past its deadline", false, "", Case::Then::kTimedOut, ErrBodyTimeout.Message()},
      {"the connection times out", false, "", Case::Then::kConnTimedOut, ErrBodyTimeout.Message()},
      {"the read is stopped", false, "", Case::Then::kStopped, "read tcp: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Body b(p, c.chunked ? BodyDecoder::Chunked(8 * 1024, &budget) : BodyDecoder::Length(100));
    auto f = asio::co_spawn(p.ioc, b.ReadAll(64), asio::use_future);
    p.Send(c.sent);
    settle(p.ioc);
    switch (c.then) {
      case Case::Then::kClientLeaves:
        p.peer.shutdown(Tcp::socket::shutdown_send);
        break;
      case Case::Then::kTimedOut:
        // What the connection does when a body read's deadline alone passed.
        b.body.TimedOut();
        p.mine.cancel();
        break;
      case Case::Then::kConnTimedOut:
        b.conn.closing = true;
        b.conn.timedOut = true;
        p.mine.cancel();
        break;
      case Case::Then::kStopped:
        b.body.Stop();
        break;
    }
    auto got = finish(p.ioc, f);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want) << got.error().Message();
    EXPECT_TRUE(b.x.close) << "the connection would go on after a failed body";
    EXPECT_TRUE(b.body.Failed());
    EXPECT_EQ(b.conn.Reader().Reading(), ClientReader::Owner::kNobody) << "the socket is not handed back";
    // Every later read reports it again, reading nothing.
    auto again = await(p.ioc, b.ReadAll(64));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), got.error().Message());
  }
}

TEST(ServerBody, AContinueGoesOutOnceOnTheFirstReadUnlessTheResponseStarted) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "the response started" : "no response yet");
    Pair p;
    Body b(p, BodyDecoder::Length(4));
    b.body.OweContinue();
    b.conn.responseStarted = started;
    auto f = asio::co_spawn(p.ioc, b.ReadAll(2), asio::use_future);
    settle(p.ioc);
    if (!started) {
      EXPECT_EQ(p.Read(wire::ContinueHead().size()), wire::ContinueHead());
      EXPECT_EQ(b.body.Expect(), ServerBody::Continue::kSent);
    } else {
      EXPECT_EQ(b.body.Expect(), ServerBody::Continue::kOwed) << "a continue after the response began";
    }
    p.Send("ab");
    settle(p.ioc);
    p.Send("cd");
    auto got = finish(p.ioc, f);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "abcd");
    // Nothing more went out: one continue, on the first read only.
    p.mine.shutdown(Tcp::socket::shutdown_send);
    boost::system::error_code ec;
    std::array<char, 64> rest;
    EXPECT_EQ(p.peer.read_some(asio::buffer(rest), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

TEST(ServerBody, DrainSkipsABoundedRestOrGivesUp) {
  HeadBudget budget{1 << 20};
  struct Case {
    const char* name;
    bool chunked;
    std::uint64_t length;
    bool owesContinue;
    std::string sent;
    bool want;
  } cases[] = {
      {"the rest comes", false, 6, false, "abcdef", true},
      {"a chunked rest", true, 0, false, "2\r\nab\r\n0\r\n\r\n", true},
      {"a broken rest", true, 0, false, "2\r\nabzz", false},
      {"more than is skipped", false, ServerBody::kMaxDrain * 2, false,
       std::string(ServerBody::kMaxDrain + 64 * 1024, 'x'), false},
      {"a client that waits for a continue", false, 6, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Body b(p, c.chunked ? BodyDecoder::Chunked(8 * 1024, &budget) : BodyDecoder::Length(c.length));
    if (c.owesContinue) {
      b.body.OweContinue();
    }
    b.conn.Reader().Hand(ClientReader::Owner::kConn);  // the handler returned
    std::thread client([&] {
      boost::system::error_code ec;
      asio::write(p.peer, asio::buffer(c.sent), ec);
    });
    const bool drained = await(p.ioc, b.body.Drain());
    if (!drained) {
      p.mine.close();  // as the connection does: the client's sends end
    }
    client.join();
    EXPECT_EQ(drained, c.want);
    if (c.want) {
      EXPECT_TRUE(b.body.Done());
      EXPECT_EQ(b.conn.Reader().Size(), 0u);
    }
  }
}

TEST(ServerBody, EndReadStopsAReadLeftRunningAndWaitsForIt) {
  Pair p;
  Body b(p, BodyDecoder::Length(10));
  auto read = asio::co_spawn(p.ioc, b.ReadAll(4), asio::use_future);
  settle(p.ioc);
  ASSERT_EQ(b.conn.Reader().Reading(), ClientReader::Owner::kBody);
  await(p.ioc, b.body.EndRead());
  EXPECT_EQ(b.conn.Reader().Reading(), ClientReader::Owner::kNobody);
  ASSERT_EQ(read.wait_for(0s), std::future_status::ready) << "the read still runs";
  EXPECT_FALSE(read.get());
}

// ---- ClientWatch ----

TEST(ClientWatch, SeesAClientLeaveAndKeepsAPipelinedStart) {
  struct Case {
    const char* name;
    enum class Then { kLeaves, kPipelines, kStays } then;
    bool beforeStart;  // the client acts before the watch starts: the request's own look (Check) sees it
    bool cancelled;
  } cases[] = {
      {"leaves while watched", Case::Then::kLeaves, false, true},
      {"leaves before the watch starts", Case::Then::kLeaves, true, true},
      {"pipelines while watched", Case::Then::kPipelines, false, false},
      {"pipelines before the watch starts", Case::Then::kPipelines, true, false},
      {"stays, the handler ends first", Case::Then::kStays, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    StandIn conn(p.mine, p.ioc.get_executor());
    ServerExchange x;
    ClientWatch watch(conn);
    x.cancel.SetCheck(&ClientWatch::Check, &watch);
    conn.Reader().Hand(ClientReader::Owner::kNobody);
    watch.Begin(x);
    ASSERT_TRUE(watch.Schedule());
    EXPECT_FALSE(watch.Schedule()) << "scheduled twice";
    EXPECT_GE(watch.Due(), ClientWatch::Clock::now() + ClientWatch::kDelay - 100ms);
    auto act = [&] {
      if (c.then == Case::Then::kLeaves) {
        p.peer.shutdown(Tcp::socket::shutdown_send);
      } else if (c.then == Case::Then::kPipelines) {
        p.Send("GET /next");
      }
      if (c.then != Case::Then::kStays) {
        p.AwaitInput();
      }
    };
    if (c.beforeStart) {
      act();
      x.cancel.Check();  // the look a request's checks make before the watch starts
      EXPECT_EQ(x.cancel.Cancelled(), c.cancelled);
      continue;
    }
    watch.Start(std::make_shared<int>(0));
    EXPECT_EQ(conn.Reader().Reading(), ClientReader::Owner::kWatch);
    act();
    if (c.then != Case::Then::kStays) {
      runUntil(p.ioc, [&] { return conn.Reader().Reading() != ClientReader::Owner::kWatch; });
    }
    if (c.then == Case::Then::kStays) {
      ASSERT_TRUE(watch.Unschedule()) << "the watch's read is not pending";
      await(p.ioc, watch.End());
    }
    EXPECT_EQ(conn.Reader().Reading(), ClientReader::Owner::kNobody) << "the socket is not handed back";
    EXPECT_EQ(x.cancel.Cancelled(), c.cancelled);
    EXPECT_EQ(x.close, c.cancelled);
    EXPECT_EQ(conn.Reader().Held(), c.then == Case::Then::kPipelines ? "GET /next" : "");
  }
}

}  // namespace
}  // namespace platform::http::detail
