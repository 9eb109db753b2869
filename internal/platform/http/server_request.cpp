// The request side of a served connection after the head: the body, the
// "100 Continue" it may owe, draining what the handler left unread, and the
// watch that notices a client that went away while its request runs.

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/http/reactor_ops.hpp"
#include "internal/platform/http/read_some.hpp"
#include "internal/platform/http/server_conn.hpp"
#include "internal/platform/http/socket_conn.hpp"

namespace platform::http::detail {

using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// One read of request body bytes; also the most read ahead of a request
// whose response is still being written.
constexpr std::size_t kBodyReadSize = 16 * 1024;
constexpr std::size_t kWatchReadSize = 4096;

}  // namespace

const Header& ServerBody::Trailer() const {
  static const Header kNone;
  return c_.x_ ? c_.x_->body.Trailer() : kNone;
}

std::size_t ServerBody::ReadBuffered(std::span<char> buf) {
  if (!c_.x_ || c_.x_->handlerDone) {
    return 0;  // Read reports it
  }
  return c_.readBufferedBody(buf);
}

Task<Result<std::size_t>> ServerBody::Read(std::span<char> buf) {
  // The body belongs to the handler call: a read after it returned (by a
  // task it left running) would race the connection's own reads.
  if (!c_.x_ || c_.x_->handlerDone) {
    co_return Fail(Error::New("http: invalid Read on closed Body"));
  }
  co_return co_await c_.readBody(buf);
}

Error ServerConn::bodyError(BodyDecoder::Fault f) {
  switch (f) {
    case BodyDecoder::Fault::kChunkLineTooLong:
      return Error::Wrap("http: invalid request body", ErrBodyChunkLine);
    case BodyDecoder::Fault::kTrailerTooLarge:
      return Error::Wrap("http: invalid request body", ErrBodyTrailer);
    default:
      return Error::Wrap("http: invalid request body", ErrBodyMalformed);
  }
}

BodyDecoder::Fault ServerConn::checkBufferedBody() const {
  if (reader_.Size() == 0 || !x_->body.Chunked()) {
    return BodyDecoder::Fault::kNone;
  }
  BodyDecoder probe = x_->body;
  probe.Skip(reader_.Held());
  return probe.Failure();
}

Task<Error> ServerConn::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  x_->expect = ServerExchange::Continue::kSent;
  continueWriting_ = true;
  armWrite(Clock::now() + core_.settings.progressTimeout);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAwait);
  disarmWrite();
  continueWriting_ = false;
  wake();
  (void)n;
  if (ec) {
    resp_.Broke();
    co_return SocketError("write", ec);
  }
  co_return Error{};
}

Task<Result<std::size_t>> ServerConn::readBody(std::span<char> buf) {
  auto& x = *x_;
  if (x.body.Done() || phase_ == Phase::kTakenOver) {
    co_return std::size_t{0};
  }
  if (x.bodyErr) {
    co_return Fail(x.bodyErr);
  }
  if (phase_ == Phase::kClosing || resp_.State() == ServerResponse::Out::kAborted) {
    co_return Fail(Error::New("http: connection closed"));
  }
  if (buf.empty()) {
    co_return std::size_t{0};
  }
  if (reader_.Reading() == ClientReader::Owner::kBody) {
    co_return Fail(Error::New("http: concurrent Read on Body"));
  }

  // The socket is the body's for the whole read, the "100 Continue"
  // included, and is handed back however the read ends.
  reader_.Hand(ClientReader::Owner::kBody);
  struct GiveBack {
    ServerConn& c;
    ~GiveBack() {
      c.reader_.Hand(ClientReader::Owner::kNobody);
      c.wake();
    }
  } giveBack{*this};
  auto fail = [&](Error e) { return Fail(bodyFailed(std::move(e))); };

  if (x.expect == ServerExchange::Continue::kOwed && resp_.State() == ServerResponse::Out::kBuffering) {
    if (auto err = co_await sendContinue()) {
      co_return fail(err);
    }
  }
  for (;;) {
    auto& readbuf = reader_.Buffer();
    if (readbuf.size() > 0) {
      const std::size_t n = decodeBuffered(buf);
      if (x.bodyErr) {
        co_return Fail(x.bodyErr);
      }
      if (n > 0 || x.body.Done()) {
        co_return n;
      }
    }
    // A body of known length with nothing buffered is read straight into
    // the caller's buffer, never past its end, and counted there in place:
    // one copy less, and reads as large as the caller's buffer.
    const bool direct = !x.body.Chunked();
    auto into = direct ? asio::mutable_buffer(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                              buf.size(), x.body.Remaining())))
                       : readbuf.prepare(kBodyReadSize);
    armRead(Clock::now() + core_.settings.progressTimeout);
    auto [ec, n] = co_await reader_.Read(into);
    disarmRead();
    if (n == 0) {
      if (x.bodyErr) {
        co_return Fail(x.bodyErr);  // the read's own time-out (see waitTimer)
      }
      if (timedOut()) {
        co_return fail(ErrBodyTimeout);
      }
      if (!ec || ec == asio::error::eof) {
        co_return fail(Error::New("unexpected EOF"));
      }
      co_return fail(SocketError("read", ec));
    }
    if (direct) {
      x.body.Skip({buf.data(), n});
      if (x.body.Done()) {
        scheduleWatch();
      }
      co_return n;
    }
    readbuf.commit(n);
    noteBytes();
  }
}

std::size_t ServerConn::decodeBuffered(std::span<char> buf) {
  auto& x = *x_;
  auto step = x.body.Decode(reader_.Held(), buf);
  reader_.Buffer().consume(step.used);
  if (auto f = x.body.Failure(); f != BodyDecoder::Fault::kNone) {
    bodyFailed(bodyError(f));
    return 0;
  }
  if (x.body.Done()) {
    scheduleWatch();
  }
  return step.produced;
}

const Error& ServerConn::bodyFailed(Error e) {
  x_->bodyErr = std::move(e);
  x_->close = true;
  return x_->bodyErr;
}

std::size_t ServerConn::readBufferedBody(std::span<char> buf) {
  auto& x = *x_;
  // Whatever Read would do besides decoding buffered bytes (a "100
  // Continue" owed, a read in progress, an error to report, the end) is
  // left to Read.
  if (buf.empty() || reader_.Size() == 0 || x.body.Done() || x.bodyErr ||
      reader_.Reading() == ClientReader::Owner::kBody || phase_ == Phase::kTakenOver ||
      phase_ == Phase::kClosing || resp_.State() == ServerResponse::Out::kAborted ||
      x.expect == ServerExchange::Continue::kOwed) {
    return 0;
  }
  return decodeBuffered(buf);
}

Task<bool> ServerConn::drainBody() {
  auto& x = *x_;
  // The client asked before sending; it may never send.
  if (x.expect == ServerExchange::Continue::kOwed) {
    co_return false;
  }
  // Bounded in bytes by kMaxDrain and in time by the header time-out: a
  // client that sends its body slowly costs a close, not a wait.
  const auto until = Clock::now() + core_.settings.readHeaderTimeout;
  std::size_t total = 0;
  for (;;) {
    auto& readbuf = reader_.Buffer();
    if (readbuf.size() > 0) {
      std::size_t used = x.body.Skip(reader_.Held());
      readbuf.consume(used);
      total += used;
      if (x.body.Failure() != BodyDecoder::Fault::kNone) {
        co_return false;
      }
      if (x.body.Done()) {
        break;
      }
    }
    if (total > kMaxDrain) {
      co_return false;
    }
    armRead(until);
    auto [ec, n] = co_await reader_.Read(readbuf.prepare(kBodyReadSize));
    disarmRead();
    if (n == 0 || phase_ == Phase::kClosing) {
      co_return false;
    }
    readbuf.commit(n);
  }
  co_return true;
}

void ServerConn::scheduleWatch() {
  if (reader_.Reading() == ClientReader::Owner::kWatch || watchAt_ != Clock::time_point::max()) {
    return;
  }
  watchAt_ = Clock::now() + kWatchDelay;
  followDeadline();
}

void ServerConn::checkPeer(void* self) {
  auto& c = *static_cast<ServerConn*>(self);
  if (c.reader_.Reading() != ClientReader::Owner::kNobody || c.reader_.Size() > 0 || !c.x_ ||
      !c.x_->body.Done() || c.phase_ != Phase::kHandling) {
    return;  // the watch runs or ran, or the socket is not ours to read now
  }
  // Nothing has come since the request's last read emptied the socket, so
  // the client has neither closed nor reset since: no need to look. (A
  // reset that came with the request's last bytes goes unseen here, as
  // with a look taken a moment earlier; the response's write finds it.)
  if (c.reader_.Drained() && !reactor::ReadinessSince(c.socket_)) {
    return;
  }
  if (PeekSocket(c.socket_) != Peeked::kEnd) {
    return;  // still there (perhaps with its next request)
  }
  // The end of the stream or a reset: what the watch would have seen.
  c.x_->close = true;
  c.x_->cancel.Cancel();
}

void ServerConn::startWatch() {
  // Not once the request is given up (the client may be known gone), and
  // not while the socket is another's to read.
  if (reader_.Reading() != ClientReader::Owner::kNobody || phase_ != Phase::kHandling || !x_ ||
      x_->cancel.Cancelled()) {
    return;
  }
  // At most one read ahead: a pipelined request waits in the socket, not in
  // our memory, until this exchange is over. Bytes already read ahead (the
  // next request) stop the watch, which could only read more.
  if (reader_.Size() > 0) {
    return;
  }
  reader_.Hand(ClientReader::Owner::kWatch);
  reader_.ReadAhead(kWatchReadSize, watchSig_.slot(),
                    [self = shared_from_this()](error_code ec, std::size_t n) {
                      self->reader_.Hand(ClientReader::Owner::kNobody);
                      self->wake();
                      if (n > 0) {
                        // The start of a pipelined request: kept for later.
                        self->noteBytes();
                        return;
                      }
                      if (ec == asio::error::operation_aborted || self->phase_ == Phase::kClosing ||
                          self->phase_ == Phase::kTakenOver) {
                        return;
                      }
                      // The end of the stream or a reset: the client left.
                      if (self->x_) {
                        self->x_->close = true;
                        self->x_->cancel.Cancel();
                      }
                    });
}

Task<void> ServerConn::endBodyRead() {
  if (reader_.Reading() != ClientReader::Owner::kBody) {
    co_return;
  }
  // A body read that the handler left running (an upstream that answered
  // before taking the whole body) ends before the connection reads again.
  error_code ec;
  socket_.cancel(ec);
  while (reader_.Reading() == ClientReader::Owner::kBody) {
    co_await waitWake();
  }
}

Task<void> ServerConn::stopWatch() {
  if (reader_.Reading() != ClientReader::Owner::kWatch) {
    co_return;
  }
  watchSig_.emit(asio::cancellation_type::terminal);
  while (reader_.Reading() == ClientReader::Owner::kWatch) {
    co_await waitWake();
  }
}

}  // namespace platform::http::detail
