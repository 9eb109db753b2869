#include "internal/platform/http/client/transport.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/context/context.hpp"
#include "internal/platform/defer/defer.hpp"
#include "internal/platform/http/client/transport_exchange.hpp"
#include "internal/platform/http/io/new_socket.hpp"
#include "internal/platform/http/io/read_some.hpp"
#include "internal/platform/http/io/send_now.hpp"
#include "internal/platform/http/memory/scratch_buffer.hpp"
#include "internal/platform/http/wire/wire.hpp"
#include "internal/platform/unicode/text.hpp"

namespace platform::http {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Exchange;
using detail::NetError;
using detail::QueueWatch;
using detail::UpConn;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16384;
// The room a connection's read buffer keeps without counting against the
// head budget: what the pool lets an idle connection keep.
constexpr std::size_t kKeepReadBuffer = 16384;
constexpr std::size_t kWriteChunk = ScratchBuffer::kSize;
// After a failed request write, how long a response that was already on its
// way may still be read.
constexpr std::chrono::milliseconds kWriteFailGrace{250};

using unicode::Quote;
using wire::AppendDecimal;

// The response-head parser of this thread. A head is read in one call,
// from the connection's buffer, and what it said is copied out before the
// next await, so one parser serves every exchange of the thread; no
// reference to it is kept across an await.
thread_local std::optional<ResponseHeadParser> threadParser;
// The room it keeps for the next head; grown past it for a long head, it
// is made anew.
constexpr std::size_t kKeepHeadRoom = 16384;

ResponseHeadParser& headParser(std::size_t limit) {
  if (!threadParser || threadParser->Limit() != limit) {
    threadParser.emplace(limit);
  }
  return *threadParser;
}

void shrinkHeadParser() {
  if (threadParser && threadParser->Room() > kKeepHeadRoom) {
    threadParser.reset();
  }
}

bool idempotent(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

// The completion condition of every request write: each step the upstream
// takes moves the write's progress deadline on. Steps as large as Asio's own
// (transfer_all's) default.
struct WriteProgress {
  Exchange* x;
  std::size_t operator()(const error_code& ec, std::size_t /*written*/) const {
    if (ec) {
      return 0;
    }
    x->WriteMoved();
    return kWriteStep;
  }
  static constexpr std::size_t kWriteStep = 65536;
};

// Sends what the socket takes of bufs here and now (SendNow) and returns
// what it left, the first piece cut by what went: empty when all went, or
// when the send failed (ec). An upstream that keeps up takes a request in
// this turn of the event loop, with no write operation and no deadline; the
// rest is awaited with async_write under WriteProgress.
std::span<const asio::const_buffer> sendNow(Tcp::socket& sock, std::span<asio::const_buffer> bufs,
                                            error_code& ec) {
  std::size_t n = SendNow(sock, bufs.data(), bufs.size(), ec);
  if (ec) {
    return {};
  }
  std::size_t first = 0;
  while (first < bufs.size() && n >= bufs[first].size()) {
    n -= bufs[first].size();
    ++first;
  }
  if (first < bufs.size()) {
    bufs[first] += n;
  }
  return bufs.subspan(first);
}

// Why a request write failed: the progress time-out, a cancellation, or the socket.
Error writeError(const Exchange& x, std::string_view what, const error_code& ec) {
  if (x.cancelled) {
    return ErrCanceled;
  }
  if (x.writer == Exchange::Writer::kTimedOut) {
    return x.writeErr;
  }
  return NetError(what, ec);
}

}  // namespace

struct Transport::Impl {
  std::shared_ptr<detail::TransportShared> shared;

  Task<Error> Dial(const std::shared_ptr<UpConn>& conn, Exchange& x) {
    auto& c = *conn;
    const auto& s = shared->settings;
    Tcp::endpoint ep(asio::ip::address_v4::loopback(), c.port);
    const std::string what = "dial tcp 127.0.0.1:" + std::to_string(c.port);
    if (auto ec = OpenSocket(c.sock, ep.protocol())) {
      co_return NetError(what + ": socket", ec);
    }
    c.Opened(shared->open);
    // Shared with the time-out's handler, which may run after the connect returned.
    enum class DialPhase : std::uint8_t { kConnecting, kReturned, kTimedOut };
    auto phase = std::make_shared<DialPhase>(DialPhase::kConnecting);
    c.timer.expires_after(s.connectTimeout);
    c.timer.async_wait([conn, phase](error_code e) {
      if (e || *phase != DialPhase::kConnecting) {
        return;
      }
      *phase = DialPhase::kTimedOut;
      conn->Close();
    });
    auto [cec] = co_await ConnectSocket(c.sock, ep, kAwait);
    const bool timedOut = *phase == DialPhase::kTimedOut;
    *phase = DialPhase::kReturned;
    c.timer.cancel();
    if (x.cancelled) {
      co_return ErrCanceled;
    }
    if (timedOut) {
      co_return Error::New(what + ": i/o timeout");
    }
    if (cec) {
      co_return NetError(what + ": connect", cec);
    }
    co_return detail::ConfigureSocket(c.sock, s);
  }

  // n bytes of a request body as they go on the wire: as they are, or as
  // one chunk (size line, bytes, line end); empty buffers where nothing goes.
  struct BodyPiece {
    BodyPiece(bool chunked, const char* data, std::size_t n) {
      const bool chunk = chunked && n > 0;
      const std::size_t sizeLen = chunk ? wire::WriteChunkSizeLine(size, n) : 0;
      bufs = {asio::buffer(size, sizeLen), asio::buffer(data, n),
              asio::buffer(wire::kChunkEnd.data(), chunk ? wire::kChunkEnd.size() : 0)};
    }
    BodyPiece(const BodyPiece&) = delete;
    BodyPiece& operator=(const BodyPiece&) = delete;
    char size[wire::kChunkSizeLineBytes];
    std::array<asio::const_buffer, 3> bufs;
  };

  // Sends the head (when not yet sent) and the body; runs beside the response reader.
  static Task<void> WriteRequest(std::shared_ptr<Exchange> x) {
    auto& sock = x->conn->sock;
    const std::string& head = x->conn->head;
    // Whoever waits for the writer to end is woken however it ends.
    Defer wake([&x] {
      x->writerTask = Exchange::WriterTask::kEnded;
      x->gates->writeGate.cancel();
    });
    auto fail = [&](Error e) {
      // A time-out stays the cause: the failures it brings about are its own.
      if (x->writer != Exchange::Writer::kTimedOut) {
        x->writeErr = std::move(e);
        x->writer = Exchange::Writer::kFailed;
        if (x->cancelled) {
          x->writeErr = ErrCanceled;
        }
      }
      x->StartHeadTimer(
          std::min<std::chrono::milliseconds>(kWriteFailGrace, x->shared->settings.responseHeaderTimeout));
    };
    ScratchBuffer data;
    std::uint64_t sent = 0;
    const bool chunked = !x->reqLength;
    // How much of the body the next piece may take.
    auto room = [&] {
      return chunked ? kWriteChunk
                     : static_cast<std::size_t>(std::min<std::uint64_t>(kWriteChunk, *x->reqLength - sent));
    };
    {
      // Body bytes already at hand (they came with the client's head) go
      // out with the head in one write; a body that waits for the
      // upstream's "100 Continue" does not.
      std::size_t first = 0;
      if (!x->expectContinue && !x->cancelled) {
        first = x->reqBody->ReadBuffered(std::span<char>(data.Data(), room()));
      }
      const BodyPiece piece(chunked, data.Data(), first);
      std::array<asio::const_buffer, 4> bufs{asio::buffer(head), piece.bufs[0], piece.bufs[1], piece.bufs[2]};
      error_code ec;
      const auto rest = sendNow(sock, bufs, ec);
      if (!rest.empty()) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await asio::async_write(sock, rest, WriteProgress{x.get()}, kAwait);
        x->WriteIdle();
      }
      if (ec) {
        co_return fail(writeError(*x, "http: write request", ec));
      }
      sent = first;
    }
    if (x->expectContinue && x->head == Exchange::Head::kAwaiting && !x->gotContinue) {
      auto& gate = x->gates->continueGate;
      gate.expires_after(x->shared->settings.expectContinueTimeout);
      co_await gate.async_wait(kAwait);
    }
    if (x->writer == Exchange::Writer::kSkipped) {
      co_return;
    }
    if (!sock.is_open()) {
      co_return fail(Error::New("http: connection closed while writing request"));
    }
    for (;;) {
      if (!chunked && sent == *x->reqLength) {
        break;
      }
      const std::size_t want = room();
      // A writer stopped (the exchange given up, or ended before the body
      // went out) reads no more of the body.
      if (x->cancelled || !sock.is_open()) {
        co_return fail(ErrCanceled);
      }
      // Bytes the client has sent already are taken without a Read.
      std::size_t n = x->reqBody->ReadNow(std::span<char>(data.Data(), want));
      if (n == 0) {
        auto r = co_await x->reqBody->Read(std::span<char>(data.Data(), want));
        if (x->cancelled || !sock.is_open()) {
          co_return fail(ErrCanceled);
        }
        if (!r) {
          x->Close();
          co_return fail(Error::Wrap("http: read request body", r.error()));
        }
        n = *r;
      }
      if (n == 0) {
        if (!chunked) {
          x->Close();
          std::string m = "http: request body length ";
          AppendDecimal(m, sent);
          m += " shorter than the declared ";
          AppendDecimal(m, *x->reqLength);
          co_return fail(Error::New(std::move(m)));
        }
        break;
      }
      BodyPiece piece(chunked, data.Data(), n);
      error_code ec;
      const auto rest = sendNow(sock, piece.bufs, ec);
      if (!rest.empty()) {
        std::size_t written = 0;
        std::tie(ec, written) = co_await asio::async_write(sock, rest, WriteProgress{x.get()}, kAwait);
        x->WriteIdle();
      }
      if (ec) {
        co_return fail(writeError(*x, "http: write request body", ec));
      }
      sent += n;
    }
    if (chunked) {
      std::string last;
      wire::AppendLastChunk(last, x->reqBody->Trailer());
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(last), WriteProgress{x.get()}, kAwait);
      x->WriteIdle();
      if (ec) {
        co_return fail(writeError(*x, "http: write request body", ec));
      }
    }
    x->writer = Exchange::Writer::kDone;
    x->StartHeadTimer(x->shared->settings.responseHeaderTimeout);
  }

  // Error for a failure while waiting for the head.
  static Error HeadError(Exchange& x, const error_code& ec) {
    if (x.cancelled) {
      return ErrCanceled;
    }
    if (x.head == Exchange::Head::kTimedOut && !x.writeErr) {
      return Error::New("http: timeout awaiting response headers");
    }
    if (x.writeErr) {
      return x.writeErr;
    }
    if (ec == asio::error::eof) {
      return Error::New(x.gotResponseBytes
                            ? "http: unexpected EOF reading response headers"
                            : "http: upstream closed the connection before sending a response");
    }
    return NetError("http: read response headers", ec);
  }

  // Error for a head the parser refused. It refuses also what no HTTP
  // message may have: a status outside 100-599 (passed on, it would turn
  // into some other status), and a final response framed by a coding other
  // than chunked alone (it would reach the client de-chunked but still in
  // its coding, without a word of it).
  static Error HeadFault(const ResponseHeadParser& p, std::size_t limit) {
    using Fault = ResponseHeadParser::Fault;
    const std::string_view malformed = "http: malformed response from upstream: ";
    switch (p.Failure()) {
      case Fault::kTooLarge: {
        std::string m = "http: upstream response headers exceeded ";
        AppendDecimal(m, limit);
        return Error::New(m + " bytes; aborted");
      }
      case Fault::kStatusRange: {
        std::string m(malformed);
        m += "invalid status code ";
        AppendDecimal(m, static_cast<std::uint64_t>(p.Head().status));
        return Error::New(std::move(m));
      }
      case Fault::kTransferEncoding: {
        const ResponseHead& h = p.Head();
        std::string codings;
        for (std::size_t i = 0; i < h.size(); ++i) {
          if (EqualFold(h[i].name, "Transfer-Encoding")) {
            codings.append(codings.empty() ? "" : ", ").append(h[i].value);
          }
        }
        return Error::New(std::string(malformed) + "unsupported transfer coding " + Quote(codings));
      }
      default:
        return Error::New(std::string(malformed) + std::string(ResponseHeadParser::Describe(p.Failure())));
    }
  }

  // What the final or 1xx head said, kept in x, its fields counted against
  // the head budget: the head is copied out of the connection's buffer, its
  // fields taken from the parser's index. fields: the room the header makes
  // for them at once (0: as many as there are, in its first block when
  // they fit). False when the budget cannot take them.
  static bool KeepHead(Exchange& x, const ResponseHeadParser& p, std::size_t fields) {
    const ResponseHead& h = p.Head();
    auto& a = x.answer;
    if (!a.header.Receive(h.Bytes(), h.Index(), fields, x.shared->budget)) {
      return false;
    }
    a.status = h.status;
    a.version = h.version;
    a.keepAlive = h.keepAlive;
    a.framing = h.framing;
    a.contentLength.reset();
    if (h.hasContentLength && !h.contentLengthListed) {
      a.contentLength = h.contentLength;
    }
    a.reason = h.Reason();
    return true;
  }

  // Room in the connection's read buffer for the next read of a head of up
  // to limit bytes; its growth past the room a connection keeps counts
  // against the head budget. False when the budget refuses it.
  static bool HeadRoom(Exchange& x, std::size_t limit) {
    auto& buf = x.conn->buf;
    const std::size_t size = buf.size();
    if (buf.capacity() - size >= kReadChunk) {
      return true;
    }
    // Twice what it holds, as the buffer grows by itself, but no more than a
    // head within the limit needs.
    const std::size_t want = std::max(std::min(2 * size, limit + kReadChunk), size + kReadChunk);
    if (want > kKeepReadBuffer && !x.bufCharge.TryResize(want - kKeepReadBuffer)) {
      return false;
    }
    buf.max_size(want);
    buf.reserve(want);
    buf.max_size(std::numeric_limits<std::size_t>::max());
    return true;
  }

  // What a parser's field index takes for a head of that many lines.
  static std::size_t IndexBytes(std::size_t lines) {
    const std::size_t bytes = lines * sizeof(FieldIndex);
    return bytes > kKeepHeadRoom ? bytes : 0;
  }

  static Error OverBudget(const Exchange& x) {
    std::string m = "http: upstream response head refused: heads held reach the limit of ";
    AppendDecimal(m, x.shared->budget->Limit());
    return Error::New(m + " bytes");
  }

  // Reads responses until a final one; relays 1xx on the way.
  static Task<Error> ReadHead(Exchange& x, OutboundRequest& req) {
    auto& c = *x.conn;
    const auto limit = x.shared->settings.maxResponseHeaderBytes;
    // A request without a body has gone out whole by now, after the last
    // read (a body may still be going out): if only just, its answer cannot
    // be there yet.
    bool tooSoon = req.body == nullptr && std::chrono::steady_clock::now() - x.headSentAt < kPeerAnswerTime;
    for (;;) {
      // A head that came whole is read where it is. One that did not is
      // read again once it has come whole (the first try stops at its end,
      // past what is wrong in its first part), found line by line as it
      // comes: its bytes are kept in one piece.
      bool awaitWhole = false;
      wire::HeadScan scan;
      for (;;) {
        const std::span<char> in(static_cast<char*>(c.buf.data().data()), c.buf.size());
        const bool whole =
            awaitWhole && wire::HeadEnd({in.data(), in.size()}, scan) != std::string_view::npos;
        if (!in.empty() && (!awaitWhole || whole || in.size() >= limit)) {
          // The parser's index of a long head's fields counts against the
          // head budget while it is made: sized at once from the lines
          // counted, at most a field a line. A usual head's stays in the
          // room kept.
          HeadCharge index(x.shared->budget);
          if (whole && !index.TryResize(IndexBytes(scan.lines))) {
            co_return OverBudget(x);
          }
          // The thread's parser, used up before the next await.
          ResponseHeadParser& p = headParser(limit);
          p.Reset(x.isHead);
          if (whole) {
            p.ReserveFields(scan.lines);
          }
          const std::size_t n = p.ReadInPlace(in);
          if (p.State() == ResponseHeadParser::Phase::kFailed) {
            auto err = HeadFault(p, limit);
            shrinkHeadParser();
            co_return err;
          }
          if (p.Done()) {
            // A head that took more reads may be a long one: its fields get
            // their room at once.
            const bool kept = KeepHead(x, p, awaitWhole ? p.Head().size() : 0);
            shrinkHeadParser();
            if (!kept) {
              co_return OverBudget(x);
            }
            c.buf.consume(n);
            break;
          }
          awaitWhole = true;
        }
        if (!HeadRoom(x, limit)) {
          co_return OverBudget(x);
        }
        // Each read is awaited in a branch of its own (CONTRIBUTING: co_await).
        error_code ec;
        std::size_t n = 0;
        if (tooSoon) {
          std::tie(ec, n) = co_await ReadNext(c.sock, c.drained, c.buf.prepare(kReadChunk), kAwait);
          tooSoon = false;
        } else {
          std::tie(ec, n) = co_await ReadSome(c.sock, c.drained, c.buf.prepare(kReadChunk), kAwait);
        }
        if (ec) {
          co_return HeadError(x, ec);
        }
        if (n > 0) {
          if (!c.answered) {
            c.answered = true;
            QueueWatch::FirstAnswer(x.shared->ports.At(c.port).queue, std::chrono::steady_clock::now());
          }
          x.gotResponseBytes = true;
        }
        c.buf.commit(n);
      }
      const int status = x.answer.status;
      if (status >= 100 && status < 200 && status != 101) {
        if (status == 100 && x.expectContinue) {
          x.gotContinue = true;
          x.EndContinueWait();
        }
        if (req.onInformational) {
          co_await req.onInformational(status, x.answer.header);
        }
        if (x.cancelled) {
          co_return ErrCanceled;
        }
        continue;
      }
      x.HeadDone();
      if (c.buf.capacity() > kKeepReadBuffer) {
        // A long head is held by the response now: the buffer keeps only
        // what came after it.
        c.buf.shrink_to_fit();
        x.bufCharge.Resize(c.buf.capacity() > kKeepReadBuffer ? c.buf.capacity() - kKeepReadBuffer : 0);
      }
      if (req.cancel != nullptr) {
        req.cancel->Check();  // a client that left unnoticed so far
      }
      if (x.cancelled) {
        co_return ErrCanceled;
      }
      // The upstream's own idle limit, read before the caller drops the field as hop-by-hop.
      if (status != 101 && x.answer.version == 11 && x.answer.keepAlive) {
        x.shared->keepAlive.Announced(c.port, x.answer.header.Get("Keep-Alive"));
      }
      if (x.WriterRunning() && x.expectContinue) {
        // The upstream answered without waiting for the body: it is not sent.
        x.writer = Exchange::Writer::kSkipped;
        x.EndContinueWait();
      }
      if (status == 101 && x.writerTask == Exchange::WriterTask::kRunning) {
        // The connection is handed on as a stream of the new protocol: the
        // rest of the request goes out before it (bounded by the write's
        // progress time-out and by the exchange's cancellation).
        co_await x.JoinWriter();
        if (x.writer != Exchange::Writer::kDone && x.writer != Exchange::Writer::kSkipped) {
          co_return x.cancelled ? ErrCanceled : x.writeErr;
        }
      }
      co_return Error{};
    }
  }

  // An attempt failed: the exchange ends here, and its writer with it
  // before the caller hears of it (the request body is the caller's again).
  static Task<Result<std::unique_ptr<Response>>> Failed(std::shared_ptr<Exchange> x, Error err) {
    x->Unsubscribe();
    x->Abandon();
    co_await x->JoinWriter();
    co_return Fail(err);
  }

  // Failed, and then, for a failure that allows it (retryable) on a pooled
  // connection, the upstream dropped that connection as it was reused: a
  // request that may be retried goes once more, on a fresh one.
  Task<Result<std::unique_ptr<Response>>> FailedAttempt(OutboundRequest& req, std::shared_ptr<Exchange> x,
                                                        detail::Pool& pool, Error err, bool retryable) {
    const std::shared_ptr<UpConn> conn = x->conn;
    auto r = co_await Failed(std::move(x), std::move(err));
    if (!retryable || !conn->reused) {
      co_return r;
    }
    pool.Dropped(*conn);
    if (!MayRetry(req)) {
      co_return r;
    }
    co_return co_await Attempt(req, true);
  }

  static bool MayRetry(const OutboundRequest& req) { return req.body == nullptr && idempotent(req.method); }

  // One attempt: on a pooled connection where there is one, or, the
  // second time (again), on a fresh one. It is RoundTrip's own coroutine,
  // so that a request costs no frame for the choice of its connection.
  Task<Result<std::unique_ptr<Response>>> Attempt(OutboundRequest& req, bool again) {
    auto ex = co_await asio::this_coro::executor;
    auto& pool = detail::LocalPool(ex, shared);
    std::shared_ptr<UpConn> conn;
    if (!again) {
      conn = pool.Take(req.port, MayRetry(req));
    }
    if (!conn) {
      conn = pool.Fresh(ex, req.port);
    }
    auto x = std::allocate_shared<Exchange>(BlockAllocator<Exchange, detail::kKeepExchanges>{}, shared, pool,
                                            conn);
    x->isHead = req.method == "HEAD";
    if (req.cancel) {
      x->cancel = req.cancel;
      x->cancelId = req.cancel->Subscribe<Exchange, &Exchange::Cancel>(x);
      if (x->cancelled) {
        x->cancelId = 0;
        x->cancel = nullptr;
        co_return Fail(ErrCanceled);
      }
    }
    conn->exchange = x;

    if (!conn->sock.is_open()) {
      if (auto err = co_await Dial(conn, *x)) {
        co_return co_await Failed(x, err);
      }
    }

    const bool addGzip =
        !req.header.Has("Accept-Encoding") && !req.header.Has("Range") && req.method != "HEAD";
    const wire::RequestHead head{.method = req.method,
                                 .target = req.target,
                                 .host = req.host,
                                 .header = &req.header,
                                 .acceptGzip = addGzip,
                                 .body = req.body != nullptr,
                                 .contentLength = req.contentLength};
    if (auto err = wire::WriteRequestHead(conn->head, head)) {
      co_return co_await Failed(x, err);
    }
    // A long head's copy counts with the header it was written from.
    if (conn->head.capacity() > kKeepReadBuffer) {
      x->headCharge.Resize(conn->head.capacity());
    }

    if (req.body) {
      x->reqBody = req.body;
      x->reqLength = req.contentLength;
      x->expectContinue = req.inboundVersion >= 11 && req.header.HasToken("Expect", "100-continue");
      x->gates = &conn->WriterGates();
      x->writerTask = Exchange::WriterTask::kRunning;
      asio::co_spawn(conn->sock.get_executor(), WriteRequest(x),
                     asio::bind_cancellation_slot(x->writerCancel.slot(), asio::detached));
    } else {
      x->headSentAt = std::chrono::steady_clock::now();
      std::array<asio::const_buffer, 1> bufs{asio::buffer(conn->head)};
      error_code ec;
      const auto rest = sendNow(conn->sock, bufs, ec);
      if (!rest.empty()) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await asio::async_write(conn->sock, rest, WriteProgress{x.get()}, kAwait);
        x->WriteIdle();
      }
      if (ec) {
        // An upstream that took nothing for that long gets no second request.
        const bool retryable = !again && !x->cancelled && x->writer != Exchange::Writer::kTimedOut;
        co_return co_await FailedAttempt(req, x, pool, writeError(*x, "http: write request", ec), retryable);
      }
      x->writer = Exchange::Writer::kDone;
      x->StartHeadTimer(shared->settings.responseHeaderTimeout);
    }

    if (auto err = co_await ReadHead(*x, req)) {
      const bool retryable =
          !again && !x->gotResponseBytes && !x->cancelled && x->head != Exchange::Head::kTimedOut;
      co_return co_await FailedAttempt(req, x, pool, err, retryable);
    }

    auto resp = detail::NewResponse(x, addGzip);
    if (!resp) {
      co_return co_await Failed(x, resp.error());
    }
    co_return std::move(*resp);
  }
};

Transport::Transport(TransportSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->shared = std::make_shared<detail::TransportShared>(settings);
}

Transport::~Transport() = default;

std::size_t Transport::OpenConnections() const { return impl_->shared->open.load(std::memory_order_relaxed); }

void Transport::KeepIdleWithin(std::size_t n) {
  auto& total = impl_->shared->settings.maxIdleTotal;
  total = std::min(total, n);
}

// Not a coroutine: the attempt is.
Task<Result<std::unique_ptr<Response>>> Transport::RoundTrip(OutboundRequest& req) {
  return impl_->Attempt(req, false);
}

}  // namespace platform::http
