// The response side of a served connection: status, framing, head
// formatting and body writes by gather, never copying flushed body bytes.
#include <array>
#include <cstring>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/http/server_conn.hpp"
#include "internal/platform/http/socket_conn.hpp"
#include "internal/platform/http/tunnel.hpp"
#include "internal/platform/http/wire.hpp"
#include "internal/platform/log/log.hpp"

namespace platform::http::detail {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

const Error ErrHijacked = Error::New("http: connection has been hijacked");
const Error ErrClosed = Error::New("http: connection closed");
const Error ErrBroken = Error::New("http: connection broken");
const Error ErrBodyNotAllowed =
    Error::New("http: request method or response status code does not allow body");
const Error ErrContentLength = Error::New("http: wrote more than the declared Content-Length");

// The room a connection's first response head gets at once: a typical head
// fits, where growing the string as the head is written would allocate
// four times for one of 250 bytes (every connection that serves a single
// request pays that). A longer head grows it; kept-alive connections keep
// what they have.
constexpr std::size_t kHeadRoom = 512;

// Unflushed response bodies live in blocks recycled per thread, so
// neither a request nor an idle connection holds one of its own.
struct BlockPool {
  std::vector<char*> free;
  ~BlockPool() {
    for (char* b : free) {
      delete[] b;
    }
  }
};
thread_local BlockPool pool;
constexpr std::size_t kPoolKeep = 64;

char* takeBlock() {
  if (pool.free.empty()) {
    return new char[ServerConn::kBodyBuffer];
  }
  char* b = pool.free.back();
  pool.free.pop_back();
  return b;
}

void giveBlock(char* b) {
  if (pool.free.size() < kPoolKeep) {
    pool.free.push_back(b);
  } else {
    delete[] b;
  }
}

std::optional<std::uint64_t> parseLength(const std::string_view* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  return wire::ParseLength(*v);
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace

Header& ServerResponse::GetHeader() { return c_.x_->header; }
Header& ServerResponse::Trailer() {
  // Counted once the handler asks for it: most responses have none.
  Header& t = c_.x_->trailer;
  if (t.empty()) {
    t.CountAgainst(c_.core_.budget);
  }
  return t;
}
Task<Error> ServerResponse::WriteHeader(int status) { return c_.writeInformational(status); }
Task<Error> ServerResponse::Write(std::span<const char> data) { return c_.respWrite(data); }
Task<Error> ServerResponse::Flush() { return c_.respFlush(); }
Task<Result<std::unique_ptr<Conn>>> ServerResponse::Hijack() { return c_.respHijack(); }
Task<Result<std::unique_ptr<Conn>>> ServerResponse::SwitchProtocols(const Header& more) {
  return c_.respSwitchProtocols(more);
}
Task<void> ServerResponse::Tunnel(std::unique_ptr<Conn> client, std::unique_ptr<Conn> other) {
  return c_.respTunnel(std::move(client), std::move(other));
}
void ServerResponse::Abort() { c_.respAbort(); }

void ServerConn::releaseBodyBuffer() {
  if (!x_) {
    return;
  }
  if (x_->wbuf != nullptr) {
    giveBlock(x_->wbuf);
    x_->wbuf = nullptr;
  }
  x_->wlen = 0;
}

// Why the response cannot be written to, or success.
Error ServerConn::respState() const {
  if (phase_ == Phase::kTakenOver) {
    return ErrHijacked;
  }
  switch (x_->out) {
    case ServerExchange::Out::kAborted:
      return ErrClosed;
    case ServerExchange::Out::kBroken:
      return ErrBroken;
    default:
      return phase_ == Phase::kClosing ? ErrClosed : Error{};
  }
}

void ServerConn::countHeads() {
  auto past = [](const std::string& s) { return s.capacity() > kKeepHeadBuffer ? s.capacity() : 0; };
  headCharge_.Resize(past(head_) + past(tail_));
}

void ServerConn::appendHead(int status, const Header& h, bool final) {
  auto& x = *x_;
  wire::HeadFraming f;
  f.final = final;
  if (final) {
    if (x.bodyAllowed) {
      f.contentLength = x.declared;
    }
    f.chunked = x.framing == ServerExchange::Framing::kChunked;
    f.close = x.close;
    f.keepAlive10 = !x.close && x.req.version < 11;
  }
  head_.clear();
  head_.reserve(kHeadRoom);
  wire::AppendResponseHead(head_, status, h, f);
  // A long head's copy counts with the header it was written from; the
  // room every connection keeps for it does not.
  countHeads();
}

void ServerConn::prepareHead(bool finishing) {
  using Framing = ServerExchange::Framing;
  auto& x = *x_;
  if (x.status == 0) {
    x.status = 200;
  }
  x.bodyAllowed = bodyAllowed(x.status);
  x.declared.reset();
  auto handlerLength = parseLength(x.header.Get("Content-Length"));
  bool trailerDeclared = x.header.Has("Trailer");
  x.framing = Framing::kNone;
  if (!x.bodyAllowed) {
    // No body and no framing.
  } else if (handlerLength) {
    x.declared = handlerLength;
    x.framing = Framing::kLength;
  } else if (finishing && !x.lengthUnknown && !trailerDeclared && x.trailer.empty()) {
    if (!(x.isHead && x.wlen == 0)) {
      x.declared = x.wlen;
      x.framing = Framing::kLength;
    }
  } else if (x.isHead) {
    // Nothing follows the head anyway.
  } else if (x.req.version >= 11) {
    x.framing = Framing::kChunked;
  } else {
    x.framing = Framing::kClose;
    x.close = true;
  }
  if (watch_ == Watch::kPeerGone || x.header.HasToken("Connection", "close")) {
    x.close = true;
  }
  if (!x.body.Done()) {
    // Unread input: either the client may never send it, or it is too much to skip.
    if (x.expect == ServerExchange::Continue::kOwed || x.body.Chunked() || x.body.Remaining() > kMaxDrain) {
      x.close = true;
    }
  }
  appendHead(x.status, x.header, true);
}

Task<Error> ServerConn::send(const asio::const_buffer* bufs, std::size_t count) {
  if (count == 0) {
    co_return Error{};
  }
  std::array<asio::const_buffer, 8> seq;
  std::copy(bufs, bufs + count, seq.begin());
  while (continueWriting_) {
    co_await waitWake();
  }
  // The deadline runs only while the client keeps a write waiting: a quiet
  // upstream (an event stream) never trips it.
  sentAt_ = Clock::now();
  armWrite(sentAt_ + core_.settings.progressTimeout);
  // Write-some steps of our own, again for what a short write left: a
  // composed write copies the sequence into an array of 64 buffers for each
  // step, an operation of over a kilobyte for a head and a body piece.
  boost::system::error_code ec;
  std::size_t first = 0;
  auto dropSent = [&](std::size_t n) {
    while (first < count && n >= seq[first].size()) {
      n -= seq[first].size();
      ++first;
    }
    if (first < count) {
      seq[first] += n;
    }
  };
  dropSent(0);  // empty pieces
  while (first < count && !ec) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await socket_.async_write_some(
        std::span<const asio::const_buffer>(seq.data() + first, count - first), kAwait);
    dropSent(n);
  }
  disarmWrite();
  if (ec) {
    x_->out = ServerExchange::Out::kBroken;
    // The client is gone: whatever the handler still does is for nobody.
    x_->cancel.Cancel();
    if (timedOut_) {
      co_return Error::New("http: response write timed out");
    }
    co_return SocketError("write", ec);
  }
  co_return Error{};
}

Task<Error> ServerConn::sendBuffered(std::span<const char> more, bool finishing) {
  auto& x = *x_;
  std::array<asio::const_buffer, 8> b;
  std::size_t k = 0;
  if (x.out == ServerExchange::Out::kBuffering) {
    prepareHead(finishing);
    x.out = ServerExchange::Out::kStreaming;
    b[k++] = asio::buffer(head_);
  }
  const bool chunked = x.framing == ServerExchange::Framing::kChunked;
  std::size_t bodyLen = (x.isHead || !x.bodyAllowed) ? 0 : x.wlen + more.size();
  if (bodyLen > 0) {
    if (chunked) {
      b[k++] = asio::buffer(sizeLine_, wire::WriteChunkSizeLine(sizeLine_, bodyLen));
    }
    if (x.wlen > 0) {
      b[k++] = asio::buffer(x.wbuf, x.wlen);
    }
    if (!more.empty()) {
      b[k++] = asio::buffer(more.data(), more.size());
    }
    if (chunked) {
      b[k++] = asio::buffer(wire::kChunkEnd);
    }
  }
  x.wlen = 0;
  if (finishing && chunked) {
    tail_.clear();
    wire::AppendLastChunk(tail_, x.trailer);
    countHeads();
    b[k++] = asio::buffer(tail_);
  }
  co_return co_await send(b.data(), k);
}

Task<Error> ServerConn::writeInformational(int status) {
  if (auto err = respState(); err && err != ErrBroken) {
    co_return err;
  }
  auto& x = *x_;
  if (status < 100 || status > 999) {
    log::Print("http: invalid WriteHeader code " + std::to_string(status));
    co_return Error::New("http: invalid status code " + std::to_string(status));
  }
  if (status >= 200 || status == 101) {
    if (x.status == 0) {
      x.status = status;
    }
    co_return Error{};
  }
  if (x.status != 0 || x.out != ServerExchange::Out::kBuffering) {
    co_return Error{};  // too late for an interim response
  }
  bool skip = x.req.version < 11 || (status == 100 && x.expect == ServerExchange::Continue::kSent);
  if (!skip) {
    if (status == 100 && x.expect == ServerExchange::Continue::kOwed) {
      x.expect = ServerExchange::Continue::kSent;
    }
    appendHead(status, x.header, false);
    asio::const_buffer b = asio::buffer(head_);
    if (auto err = co_await send(&b, 1)) {
      co_return err;
    }
  }
  x.header.clear();
  co_return Error{};
}

Task<Error> ServerConn::respWrite(std::span<const char> data) {
  if (auto err = respState()) {
    co_return err;
  }
  auto& x = *x_;
  if (x.status == 0) {
    x.status = 200;
  }
  if (!bodyAllowed(x.status)) {
    co_return ErrBodyNotAllowed;
  }
  if (data.empty()) {
    co_return Error{};
  }
  const bool buffering = x.out == ServerExchange::Out::kBuffering;
  if (x.isHead) {
    // Only the length matters: it may become the Content-Length.
    if (buffering) {
      if (x.wlen + data.size() <= kBodyBuffer) {
        x.wlen += data.size();
      } else {
        x.lengthUnknown = true;
      }
    }
    co_return Error{};
  }
  auto limit = buffering ? parseLength(x.header.Get("Content-Length")) : x.declared;
  if (limit && x.sent + data.size() > *limit) {
    co_return ErrContentLength;
  }
  x.sent += data.size();
  if (buffering && x.wlen + data.size() <= kBodyBuffer) {
    if (x.wbuf == nullptr) {
      x.wbuf = takeBlock();
    }
    std::memcpy(x.wbuf + x.wlen, data.data(), data.size());
    x.wlen += data.size();
    co_return Error{};
  }
  co_return co_await sendBuffered(data, false);
}

Task<Error> ServerConn::respFlush() {
  if (auto err = respState()) {
    co_return err;
  }
  auto& x = *x_;
  const bool buffering = x.out == ServerExchange::Out::kBuffering;
  if (!buffering && (x.wlen == 0 || x.isHead)) {
    co_return Error{};
  }
  if (buffering && x.isHead) {
    x.lengthUnknown = true;  // the length is no longer known at the end
  }
  co_return co_await sendBuffered({}, false);
}

Task<Error> ServerConn::finishResponse() {
  auto& x = *x_;
  if (x.out == ServerExchange::Out::kBuffering || x.framing == ServerExchange::Framing::kChunked ||
      x.wlen > 0) {
    if (auto err = co_await sendBuffered({}, true)) {
      co_return err;
    }
  }
  if (x.declared && x.bodyAllowed && !x.isHead && x.sent < *x.declared) {
    // Fewer bytes than announced: the client can only find the end by the close.
    x.close = true;
  }
  co_return Error{};
}

Task<Result<std::unique_ptr<Conn>>> ServerConn::respHijack() {
  if (auto err = respState()) {
    co_return Fail(err);
  }
  if (x_->out != ServerExchange::Out::kBuffering) {
    co_return Fail(Error::New("http: response already written"));
  }
  if (unscheduleWatch()) {
    co_await stopWatch();
  }
  phase_ = Phase::kTakenOver;
  stopTimer();
  std::string leftover(static_cast<const char*>(readbuf_.data().data()), readbuf_.size());
  readbuf_.consume(readbuf_.size());
  releaseBodyBuffer();
  core_.TakeOver(std::exchange(id_, 0));
  // The socket keeps its place under the connection cap while taken over.
  co_return NewSocketConn(std::move(socket_), std::move(leftover),
                          std::make_shared<TakenOverSlot>(core_, std::move(slot_)));
}

Task<void> ServerConn::respTunnel(std::unique_ptr<Conn> client, std::unique_ptr<Conn> other) {
  co_await Tunnel::Run(std::make_shared<Tunnel>(core_, std::move(client), std::move(other)), &x_->cancel);
}

Task<Result<std::unique_ptr<Conn>>> ServerConn::respSwitchProtocols(const Header& more) {
  if (auto err = respState()) {
    co_return Fail(err);
  }
  if (x_->out != ServerExchange::Out::kBuffering) {
    co_return Fail(Error::New("http: response already written"));
  }
  for (const auto& f : more) {
    x_->header.Add(f.name, f.value);
  }
  appendHead(101, x_->header, false);
  asio::const_buffer b = asio::buffer(head_);
  if (auto err = co_await send(&b, 1)) {
    co_return Fail(Error::Wrap("response write", err));
  }
  co_return co_await respHijack();
}

void ServerConn::respAbort() {
  if (phase_ == Phase::kTakenOver || x_->out == ServerExchange::Out::kAborted) {
    return;
  }
  x_->out = ServerExchange::Out::kAborted;
  close();
}

}  // namespace platform::http::detail
