// The response side of an exchange: body reads (inflated for gzip), the raw
// connection of a protocol switch, and the pool return when the response ends.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/context/context.hpp"
#include "internal/platform/http/client/transport.hpp"
#include "internal/platform/http/client/transport_exchange.hpp"
#include "internal/platform/http/io/read_some.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace platform::http {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Exchange;
using detail::NetError;

namespace {

// Bytes written to sock that its peer has not acknowledged yet; -1 where
// the kernel does not say.
int unackedBytes(Tcp::socket& sock) {
  int n = 0;
  return ::ioctl(sock.native_handle(), SIOCOUTQ, &n) == 0 ? n : -1;
}

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16384;

// A Conn over the upstream socket after a 101; the bytes read past the head come first.
class UpgradedConn final : public Conn {
 public:
  explicit UpgradedConn(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
  ~UpgradedConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<char> buf) override {
    auto& c = *x_->conn;
    if (c.buf.size() > 0) {
      std::size_t n = std::min(buf.size(), c.buf.size());
      std::memcpy(buf.data(), c.buf.data().data(), n);
      c.buf.consume(n);
      co_return n;
    }
    if (stopped_) {
      co_return Fail(ErrReadStopped);
    }
    auto [ec, n] = co_await ReadSome(c.sock, c.drained, asio::buffer(buf.data(), buf.size()),
                                     asio::bind_cancellation_slot(stop_.slot(), kAwait));
    if (n > 0) {
      co_return n;
    }
    if (stopped_ && ec == asio::error::operation_aborted) {
      co_return Fail(ErrReadStopped);
    }
    if (ec == asio::error::eof) {
      co_return 0;
    }
    if (ec) {
      co_return Fail(x_->cancelled ? ErrCanceled : NetError("read upstream", ec));
    }
    co_return n;
  }

  Task<Error> Write(std::span<const char> data) override {
    auto [ec, n] = co_await asio::async_write(x_->conn->sock, asio::buffer(data.data(), data.size()), kAwait);
    if (ec) {
      co_return x_->cancelled ? ErrCanceled : NetError("write upstream", ec);
    }
    co_return Error{};
  }

  Error CloseWrite() override {
    error_code ec;
    x_->conn->sock.shutdown(Tcp::socket::shutdown_send, ec);
    if (ec) {
      return NetError("shutdown upstream", ec);
    }
    return {};
  }

  void Close() override { x_->Close(); }

  void StopReading() override {
    stopped_ = true;
    stop_.emit(asio::cancellation_type::terminal);
  }

  int Release() override {
    error_code ec;
    auto& sock = x_->conn->sock;
    if (!sock.is_open()) {
      return -1;
    }
    const int fd = sock.release(ec);
    return ec ? -1 : fd;
  }

 private:
  std::shared_ptr<Exchange> x_;
  bool stopped_ = false;  // StopReading was called
  asio::cancellation_signal stop_;
};

// Recycled per thread: one per proxied request.
class UpstreamResponse final : public Response,
                               public Body,
                               public RecycledPerThread<UpstreamResponse, detail::kKeepExchanges> {
 public:
  explicit UpstreamResponse(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
  ~UpstreamResponse() override {
    if (x_) {
      x_->Release();
    }
  }

  Body& GetBody() override { return *this; }

  std::unique_ptr<Conn> TakeConn() override {
    if (status != 101 || !x_) {
      return nullptr;
    }
    // The writer ended before the 101 was given out (ReadHead).
    x_->Unsubscribe();
    auto conn = std::make_unique<UpgradedConn>(x_);
    x_.reset();
    return conn;
  }

  const Header& Trailer() const override { return trailer_; }

  Task<void> End() override {
    if (!x_) {
      co_return;
    }
    auto x = std::move(x_);
    x->StopWriter();
    co_await x->JoinWriter();
    x->Release();
  }

  // Only a plain body read from the socket can tell: an inflated one may
  // have output that zlib holds back.
  bool WouldWait() const override {
    if (!x_) {
      return false;
    }
    const auto& x = *x_;
    if (x.bodyErr || x.body == Exchange::BodyState::kDone || x.inflater) {
      return false;
    }
    auto& c = *x.conn;
    return c.buf.size() == 0 && ReadWouldWait(c.sock, c.drained);
  }

  // A wait that ends because the connection closed (a cancellation, a
  // deadline, the writer's failure) fails the body as the read it stands
  // for would have.
  Task<void> AwaitReadable() override {
    if (!WouldWait()) {
      co_return;
    }
    auto [ec] = co_await platform::http::AwaitReadable(x_->conn->sock, kAwait);
    if (ec) {
      (void)fail(readError(ec));
    }
  }

  // Bytes of a plain body already in the connection's buffer (they came
  // with the head, or with the last read), decoded as Read would: no read
  // of the socket, no frame of a coroutine. Not for an inflated body, whose
  // output zlib may hold back. A framing fault ends the body here, and Read
  // reports it.
  std::size_t ReadBuffered(std::span<char> buf) override {
    if (!buffered() || buf.empty()) {
      return 0;
    }
    auto& c = *x_->conn;
    std::span<const char> in(static_cast<const char*>(c.buf.data().data()), c.buf.size());
    auto step = x_->framing.Decode(in, buf);
    c.buf.consume(step.used);
    return afterBuffered() ? step.produced : 0;
  }

  // The same bytes lent where they lie in the connection's buffer. Only a
  // read of the socket writes that buffer again (Read, or the pool once the
  // response has ended), and neither comes before the caller's next call.
  // Not for a chunked body: its bytes lie between chunk lines, one run per
  // chunk, where ReadBuffered gives the caller all the buffered chunks at
  // once (one write of them, not one per chunk).
  std::span<const char> TakeBuffered(std::size_t max) override {
    if (!buffered() || max == 0 || x_->framing.Chunked()) {
      return {};
    }
    auto& c = *x_->conn;
    std::span<const char> in(static_cast<const char*>(c.buf.data().data()), c.buf.size());
    auto step = x_->framing.DecodeInPlace(in, max);
    c.buf.consume(step.used);
    return afterBuffered() ? step.data : std::span<const char>{};
  }

  // What Read does at the end without waiting: nothing left to inflate, and
  // no writer whose end it would await.
  bool Ended() const override {
    return x_ && !x_->bodyErr && x_->body == Exchange::BodyState::kDone && !x_->inflater &&
           x_->writerTask != Exchange::WriterTask::kRunning;
  }

  // The body ends only where its framing says: the declared length fully
  // read, the last chunk and its trailer section, or the close of a body
  // delimited by it. Any other end is an error, never a short body.
  Task<Result<std::size_t>> Read(std::span<char> buf) override {
    if (!x_) {
      co_return 0;
    }
    auto& x = *x_;
    if (x.bodyErr) {
      co_return Fail(x.bodyErr);
    }
    if (buf.empty()) {
      co_return 0;
    }
    auto& c = *x.conn;
    for (;;) {
      if (x.inflater) {
        auto n = x.inflater->Drain(buf);
        if (!n) {
          co_return fail(n.error());
        }
        if (*n > 0) {
          co_return *n;
        }
      }
      if (x.body == Exchange::BodyState::kDone) {
        if (x.inflater && x.inflater->Truncated()) {
          co_return fail(Error::New("gzip: unexpected EOF"));
        }
        // The writer's end is awaited here rather than in a coroutine of
        // its own: a frame less for every answer that came before the
        // request body had all gone (see graceForWriter).
        if (x.writerTask == Exchange::WriterTask::kRunning) {
          // JoinWriter's loop, without its frame.
          const bool grace = graceForWriter();
          while (grace && x.writerTask == Exchange::WriterTask::kRunning) {
            auto [ec] = co_await x.WaitForWriter(x.shared->settings.requestFinishGrace);
            if (!ec) {
              break;  // the grace is over
            }
          }
          if (x.writerTask == Exchange::WriterTask::kRunning) {
            x.StopWriter();
            co_await x.JoinWriter();
          }
        }
        co_return 0;
      }
      if (c.buf.size() > 0 && !(x.inflater && x.inflater->Pending())) {
        std::span<const char> in(static_cast<const char*>(c.buf.data().data()), c.buf.size());
        std::span<char> out = buf;
        if (x.inflater) {
          out = {x.inflater->in.get(), kReadChunk};
        }
        auto step = x.framing.Decode(in, out);
        c.buf.consume(step.used);
        if (auto err = framingError()) {
          co_return fail(err);
        }
        if (x.framing.Done()) {
          finish();
        }
        if (x.inflater) {
          x.inflater->Feed(out.data(), step.produced);
          continue;
        }
        if (step.produced > 0) {
          co_return step.produced;
        }
        continue;
      }
      if (!x.closeDelimited && !x.framing.Chunked() && !x.inflater && c.buf.size() == 0) {
        // A plain body of known length, nothing buffered: read it straight
        // into the caller's buffer and let the framing count it in place.
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(x.framing.Remaining(), buf.size()));
        error_code ec;
        std::size_t n = 0;
        const auto into = asio::buffer(buf.data(), want);
        if (const auto r = readNow(into, ec, n); r == Now::kNothing) {
          std::tie(ec, n) = co_await ReadNext(c.sock, c.drained, into, kAwait);
        } else if (r == Now::kNotTried) {
          std::tie(ec, n) = co_await ReadSome(c.sock, c.drained, into, kAwait);
        }
        if (n == 0) {
          co_return fail(readError(ec));
        }
        x.framing.Skip({buf.data(), n});
        if (x.framing.Done()) {
          finish();
        }
        co_return n;
      }
      error_code ec;
      std::size_t n = 0;
      const auto into = c.buf.prepare(kReadChunk);
      if (const auto r = readNow(into, ec, n); r == Now::kNothing) {
        std::tie(ec, n) = co_await ReadNext(c.sock, c.drained, into, kAwait);
      } else if (r == Now::kNotTried) {
        std::tie(ec, n) = co_await ReadSome(c.sock, c.drained, into, kAwait);
      }
      if (n == 0) {
        if (ec == asio::error::eof && x.closeDelimited) {
          // A body delimited by the end of the connection: the connection is spent.
          x.Close();
          finish();
          continue;
        }
        co_return fail(readError(ec));
      }
      c.buf.commit(n);
    }
  }

  void SetTrailer() { trailer_ = std::move(x_->framing.Trailer()); }

 private:
  // Reads of the body tried at once (ReceiveNow) while the socket holds
  // bytes, at most this many in a row: then one goes through the reactor,
  // so that a body that never stops coming lets the event loop's other
  // connections have their turn.
  static constexpr int kReadsNowInARow = 4;
  enum class Now { kRead, kNothing, kNotTried };

  // One read of the socket tried here when it holds bytes (kRead: ec and n
  // set); kNothing: it held none after all; kNotTried: it holds none, as far
  // as the reactor knows, or this body has read at once often enough.
  Now readNow(asio::mutable_buffer into, error_code& ec, std::size_t& n) {
    auto& c = *x_->conn;
    if (readsNow_ >= kReadsNowInARow || ReadWouldWait(c.sock, c.drained)) {
      readsNow_ = 0;
      return Now::kNotTried;
    }
    if (!ReceiveNow(c.sock, c.drained, into, ec, n)) {
      readsNow_ = 0;
      return Now::kNothing;
    }
    ++readsNow_;
    return Now::kRead;
  }

  // Whether ReadBuffered and TakeBuffered may decode what the connection's
  // buffer holds.
  bool buffered() const {
    if (!x_) {
      return false;
    }
    const auto& x = *x_;
    return !x.bodyErr && !x.inflater && x.body != Exchange::BodyState::kDone && x.conn->buf.size() > 0;
  }

  // After a decode of buffered bytes: a framing fault ends the body (Read
  // reports it), the framing's end finishes it. False on a fault.
  bool afterBuffered() {
    if (auto err = framingError()) {
      (void)fail(err);
      return false;
    }
    if (x_->framing.Done()) {
      finish();
    }
    return true;
  }

  Error readError(const error_code& ec) const {
    if (x_->writer == Exchange::Writer::kTimedOut) {
      return x_->writeErr;  // the write's time-out closed the connection under the read
    }
    if (x_->writer == Exchange::Writer::kFailed && x_->writeErr && !x_->cancelled &&
        ec == asio::error::operation_aborted) {
      return x_->writeErr;  // the writer's failure (the request body's, say) closed it under the read
    }
    if (ec == asio::error::eof || !ec) {
      return Error::New("http: unexpected EOF reading response body");
    }
    return x_->cancelled ? ErrCanceled : NetError("http: read response body", ec);
  }

  Error framingError() const {
    auto f = x_->framing.Failure();
    if (f == BodyDecoder::Fault::kNone) {
      return {};
    }
    return Error::New("http: malformed response body: " + std::string(BodyDecoder::Describe(f)));
  }

  Result<std::size_t> fail(Error e) {
    x_->bodyErr = e;
    x_->body = Exchange::BodyState::kFailed;
    x_->Close();
    return Fail(std::move(e));
  }

  void finish() {
    x_->body = Exchange::BodyState::kDone;
    SetTrailer();
  }

  // The response has ended while the writer still runs (Read, at the
  // body's end): its end is awaited, so that nothing reads the request body
  // once the caller has the end of the response. An upstream may answer
  // before it has read the whole request body (and then read and drop the
  // rest). The connection can carry another request only once the body is
  // sent, so a writer still sending is given a moment first; a body still
  // unsent after that is given up, and costs the connection.
  bool graceForWriter() const {
    const auto& x = *x_;
    return x.WriterRunning() && !x.cancelled && x.answer.keepAlive;
  }

  std::shared_ptr<Exchange> x_;
  Header trailer_;
  int readsNow_ = 0;  // reads tried at once in a row (readNow)
};

}  // namespace

namespace detail {

Inflater::~Inflater() {
  if (init) {
    inflateEnd(&zs);
  }
}

Error Inflater::Init() {
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return Error::New("gzip: init failed");
  }
  init = true;
  in = std::make_unique_for_overwrite<char[]>(kReadChunk);
  return {};
}

void Inflater::Feed(const char* data, std::size_t n) {
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs.avail_in = static_cast<uInt>(n);
}

Result<std::size_t> Inflater::Drain(std::span<char> out) {
  std::size_t produced = 0;
  // zlib may hold output back from an earlier call even with no input left.
  bool holdsOutput = sawInput && !ended;
  while ((zs.avail_in > 0 || holdsOutput) && produced < out.size()) {
    holdsOutput = false;
    if (ended) {
      if (zs.avail_in == 0) {
        break;
      }
      // Another gzip member follows.
      inflateReset(&zs);
      ended = false;
    }
    if (zs.avail_in > 0) {
      sawInput = true;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    int r = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (r == Z_STREAM_END) {
      ended = true;
    } else if (r == Z_BUF_ERROR) {
      break;
    } else if (r != Z_OK) {
      return Fail(Error::New(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data")));
    }
  }
  return produced;
}

Exchange::Exchange(std::shared_ptr<TransportShared> s, Pool& p, std::shared_ptr<UpConn> c)
    : shared(std::move(s)),
      pool(p),
      conn(std::move(c)),
      bufCharge(shared->budget),
      headCharge(shared->budget) {}

void Exchange::Close() {
  conn->Close();
  EndContinueWait();
  conn->headBy = UpConn::Clock::time_point::max();
  WriteIdle();
}

void Exchange::StartHeadTimer(std::chrono::milliseconds d) {
  if (head != Head::kAwaiting) {
    return;
  }
  conn->headBy = UpConn::Clock::now() + d;
  FollowDeadlines(conn);
}

void Exchange::HeadDone() {
  head = Head::kDone;
  conn->headBy = UpConn::Clock::time_point::max();
}

void Exchange::WriteMoved() {
  const auto now = UpConn::Clock::now();
  conn->writeBy = now + shared->settings.writeProgressTimeout;
  conn->lookBy = now + shared->settings.writeProgressTimeout / 4;
  conn->unacked = -1;
  FollowDeadlines(conn);
}

void Exchange::LookAtAcks(UpConn::Clock::time_point now) {
  if (writer != Writer::kWriting) {
    return;
  }
  const int unacked = unackedBytes(conn->sock);
  if (unacked >= 0 && unacked < conn->unacked) {
    // Taken since the look before, at the earliest right after it.
    conn->writeBy = std::max(conn->writeBy, conn->unackedAt + shared->settings.writeProgressTimeout);
  }
  conn->unacked = unacked;
  conn->unackedAt = now;
  conn->lookBy = now + shared->settings.writeProgressTimeout / 4;
}

void Exchange::WriteTimedOut() {
  if (writer != Writer::kWriting) {
    return;
  }
  writer = Writer::kTimedOut;
  writeErr = ErrWriteTimeout;
  Close();
}

void FollowDeadlines(const std::shared_ptr<UpConn>& conn) {
  const auto due = conn->NextDue();
  if (!conn->deadline.Earlier(due)) {
    return;  // nothing due, or the pending wait ends first and looks again
  }
  conn->deadline.DueBy(due, [weak = std::weak_ptr<UpConn>(conn)](auto wait, const error_code& ec) {
    auto c = weak.lock();
    if (!c || !c->deadline.Ended(wait, ec)) {
      return;  // the connection is gone, or a wait for an earlier time replaced this one
    }
    const auto now = UpConn::Clock::now();
    if (now < c->NextDue()) {
      FollowDeadlines(c);  // a later deadline, or none
      return;
    }
    auto x = c->exchange.lock();
    if (c->lookBy <= now) {
      c->lookBy = UpConn::Clock::time_point::max();
      if (x) {
        x->LookAtAcks(now);  // may move writeBy on
      }
    }
    if (c->writeBy <= now) {
      c->writeBy = UpConn::Clock::time_point::max();
      if (x) {
        x->WriteTimedOut();
      }
    }
    if (c->headBy <= now) {
      c->headBy = UpConn::Clock::time_point::max();
      if (x && x->head == Exchange::Head::kAwaiting) {
        x->head = Exchange::Head::kTimedOut;
        x->Close();
      }
    }
    FollowDeadlines(c);  // the other deadline, when it is due later
  });
}

void Exchange::StopWriter() {
  Close();
  if (writerTask == WriterTask::kRunning) {
    writerCancel.emit(asio::cancellation_type::terminal);
  }
}

Task<std::tuple<error_code>> Exchange::WaitForWriter(std::optional<std::chrono::milliseconds> within) {
  auto& gate = gates->writeGate;
  if (within) {
    gate.expires_after(*within);
  } else {
    gate.expires_at(asio::steady_timer::time_point::max());
  }
  return gate.async_wait(kAwait);
}

Task<void> Exchange::JoinWriter(std::optional<std::chrono::milliseconds> within) {
  // The task's end cancels the gate's wait (WriteRequest); a wait that
  // ends otherwise looks again.
  while (writerTask == WriterTask::kRunning) {
    auto [ec] = co_await WaitForWriter(within);
    if (within && !ec) {
      co_return;  // the time given is over
    }
  }
}

void Exchange::Abandon() {
  conn->exchange.reset();
  StopWriter();
}

void Exchange::Cancel() {
  cancelled = true;
  Abandon();
}

void Exchange::Unsubscribe() {
  if (cancel && cancelId) {
    cancel->Unsubscribe(cancelId);
  }
  cancelId = 0;
  cancel = nullptr;
}

bool Exchange::Reusable() const {
  return head == Head::kDone && body == BodyState::kDone && writer == Writer::kDone && !cancelled &&
         answer.version == 11 && answer.keepAlive && answer.status != 101 && conn->sock.is_open() &&
         conn->buf.size() == 0;
}

void Exchange::Release() {
  Unsubscribe();
  conn->exchange.reset();
  if (Reusable()) {
    pool.Put(conn);
    return;
  }
  Abandon();
}

Result<std::unique_ptr<Response>> NewResponse(std::shared_ptr<Exchange> x, bool addedGzip) {
  auto& a = x->answer;
  auto resp = std::make_unique<UpstreamResponse>(x);
  resp->status = a.status;
  resp->reason = std::move(a.reason);
  resp->header = std::move(a.header);
  // The parser read the length already: the head is not searched again.
  resp->contentLength = a.contentLength;
  resp->header.ForEachValue("Trailer", [&](std::string_view value) {
    wire::ForEachListItem(value, [&](std::string_view name) { resp->trailerNames.emplace_back(name); });
  });
  // The body's framing, from the head: none, a length, chunks, or the close.
  switch (a.framing.kind) {
    case BodyFraming::Kind::kNone:
      x->framing = BodyDecoder::Length(0);
      break;
    case BodyFraming::Kind::kLength:
      x->framing = BodyDecoder::Length(a.framing.length);
      break;
    case BodyFraming::Kind::kChunked:
      x->framing = BodyDecoder::Chunked(x->shared->settings.maxResponseHeaderBytes, x->shared->budget);
      break;
    case BodyFraming::Kind::kClose:
      x->framing = BodyDecoder::Length(UINT64_MAX);
      x->closeDelimited = true;
      break;
  }
  const auto* ce = resp->header.Get("Content-Encoding");
  if (addedGzip && ce && EqualFold(*ce, "gzip")) {
    resp->header.Del("Content-Encoding");
    resp->header.Del("Content-Length");
    resp->contentLength.reset();
    if (!x->framing.Done()) {
      x->inflater = std::make_unique<Inflater>();
      if (auto err = x->inflater->Init()) {
        return Fail(err);
      }
    }
  }
  if (x->framing.Done()) {
    x->body = Exchange::BodyState::kDone;
    resp->SetTrailer();
  }
  return std::unique_ptr<Response>(std::move(resp));
}

}  // namespace detail

}  // namespace platform::http
