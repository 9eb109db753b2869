// The writer of a served connection's responses: status, framing, head
// formatting and body writes by gather, never copying flushed body bytes.
#include "internal/platform/http/server/server_response.hpp"

#include <array>

#include <boost/asio/buffer.hpp>

#include "internal/platform/http/server/server_body.hpp"
#include "internal/platform/http/server/server_exchange.hpp"
#include "internal/platform/http/server/server_link.hpp"
#include "internal/platform/http/server/server_writer.hpp"
#include "internal/platform/http/wire/wire.hpp"
#include "internal/platform/log/log.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;

namespace {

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

std::optional<std::uint64_t> parseLength(const std::string_view* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  return wire::ParseLength(*v);
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// The answer of a call that writes nothing, as the task its caller awaits.
Task<Error> done(Error err) { co_return err; }
}  // namespace

void ServerResponse::Begin(ServerExchange& x) {
  // Fields, trailer and body block went with the last response's End.
  x_ = &x;
  out_ = Out::kBuffering;
  framing_ = Framing::kNone;
  status_ = 0;
  isHead_ = x.req.method == "HEAD";
  bodyAllowed_ = true;
  lengthUnknown_ = false;
  declared_.reset();
  sent_ = 0;
}

void ServerResponse::End() {
  held_.Release();
  header_.clear();
  trailer_.clear();
  x_ = nullptr;
}

void ServerResponse::Trim() {
  if (head_.capacity() > kKeepHeadBuffer) {
    std::string().swap(head_);
  }
  if (tail_.capacity() > kKeepHeadBuffer) {
    std::string().swap(tail_);
  }
  countHeads();
}

std::size_t ServerResponse::HeldBytes() const noexcept { return head_.capacity() + held_.HeldBytes(); }

Error ServerResponse::state() const {
  const auto stands = conn_.Stands();
  if (stands == ServerLink::Standing::kTakenOver) {
    return ErrHijacked;
  }
  switch (out_) {
    case Out::kAborted:
      return ErrClosed;
    case Out::kBroken:
      return ErrBroken;
    default:
      return stands == ServerLink::Standing::kClosing ? ErrClosed : Error{};
  }
}

void ServerResponse::countHeads() {
  auto past = [](const std::string& s) { return s.capacity() > kKeepHeadBuffer ? s.capacity() : 0; };
  headCharge_.Resize(past(head_) + past(tail_));
}

void ServerResponse::appendHead(int status, const Header& h, bool final) {
  auto& x = *x_;
  wire::HeadFraming f;
  f.final = final;
  if (final) {
    if (bodyAllowed_) {
      f.contentLength = declared_;
    }
    f.chunked = framing_ == Framing::kChunked;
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

void ServerResponse::prepareHead(bool finishing) {
  auto& x = *x_;
  if (status_ == 0) {
    status_ = 200;
  }
  bodyAllowed_ = bodyAllowed(status_);
  declared_.reset();
  auto handlerLength = parseLength(header_.Get("Content-Length"));
  bool trailerDeclared = header_.Has("Trailer");
  framing_ = Framing::kNone;
  if (!bodyAllowed_) {
    // No body and no framing.
  } else if (handlerLength) {
    declared_ = handlerLength;
    framing_ = Framing::kLength;
  } else if (finishing && !lengthUnknown_ && !trailerDeclared && trailer_.empty()) {
    if (!(isHead_ && held_.Size() == 0)) {
      declared_ = held_.Size();
      framing_ = Framing::kLength;
    }
  } else if (isHead_) {
    // Nothing follows the head anyway.
  } else if (x.req.version >= 11) {
    framing_ = Framing::kChunked;
  } else {
    framing_ = Framing::kClose;
    x.close = true;
  }
  // A client the watch saw leave has x.close set already.
  if (header_.HasToken("Connection", "close")) {
    x.close = true;
  }
  const ServerBody& body = body_;
  if (!body.Done()) {
    // Unread input: either the client may never send it, or it is too much to skip.
    if (body.Expect() == ServerBody::Continue::kOwed || body.Chunked() ||
        body.Remaining() > ServerBody::kMaxDrain) {
      x.close = true;
    }
  }
  appendHead(status_, header_, true);
}

// Not a coroutine: it hands its pieces to the writer's task, which its
// caller awaits at once (the pieces stay valid until it ends).
Task<Error> ServerResponse::sendBuffered(std::span<const char> more, bool finishing) {
  ClientWriter::Pieces b;
  const std::size_t k = piecesOut(more, finishing, b);
  return conn_.Writer().Send(b, k);
}

std::size_t ServerResponse::piecesOut(std::span<const char> more, bool finishing, ClientWriter::Pieces& b) {
  std::size_t k = 0;
  if (out_ == Out::kBuffering) {
    prepareHead(finishing);
    out_ = Out::kStreaming;
    b[k++] = asio::buffer(head_);
  }
  const bool chunked = framing_ == Framing::kChunked;
  std::size_t bodyLen = (isHead_ || !bodyAllowed_) ? 0 : held_.Size() + more.size();
  if (bodyLen > 0) {
    if (chunked) {
      b[k++] = asio::buffer(sizeLine_, wire::WriteChunkSizeLine(sizeLine_, bodyLen));
    }
    if (held_.Size() > 0) {
      b[k++] = asio::buffer(held_.Bytes().data(), held_.Size());
    }
    if (!more.empty()) {
      b[k++] = asio::buffer(more.data(), more.size());
    }
    if (chunked) {
      b[k++] = asio::buffer(wire::kChunkEnd);
    }
  }
  held_.Clear();
  if (finishing && chunked) {
    tail_.clear();
    wire::AppendLastChunk(tail_, trailer_);
    countHeads();
    b[k++] = asio::buffer(tail_);
  }
  return k;
}

bool ServerResponse::SetStatus(int status) {
  if (auto err = state(); (err && err != ErrBroken) || status < 200 || status > 999) {
    return false;
  }
  if (status_ == 0) {
    status_ = status;
  }
  return true;
}

Task<Error> ServerResponse::WriteHeader(int status) {
  if (SetStatus(status)) {
    co_return Error{};
  }
  if (auto err = state(); err && err != ErrBroken) {
    co_return err;
  }
  auto& x = *x_;
  if (status < 100 || status > 999) {
    log::Print("http: invalid WriteHeader code " + std::to_string(status));
    co_return Error::New("http: invalid status code " + std::to_string(status));
  }
  if (status == 101) {
    if (status_ == 0) {
      status_ = status;
    }
    co_return Error{};
  }
  if (status_ != 0 || out_ != Out::kBuffering) {
    co_return Error{};  // too late for an interim response
  }
  auto& body = body_;
  bool skip = x.req.version < 11 || (status == 100 && body.ContinueGone());
  if (!skip) {
    if (status == 100 && body.Expect() == ServerBody::Continue::kOwed) {
      body.ContinueSent();
    }
    appendHead(status, header_, false);
    const ClientWriter::Pieces b{asio::buffer(head_)};
    if (auto err = co_await conn_.Writer().Send(b, 1)) {
      co_return err;
    }
  }
  header_.clear();
  co_return Error{};
}

bool ServerResponse::WriteHeld(std::span<const char> data) {
  if (state() || data.empty() || out_ != Out::kBuffering || isHead_ || !held_.Fits(data.size())) {
    return false;
  }
  const int status = status_ == 0 ? 200 : status_;
  if (!bodyAllowed(status)) {
    return false;
  }
  auto limit = parseLength(header_.Get("Content-Length"));
  if (limit && sent_ + data.size() > *limit) {
    return false;
  }
  status_ = status;
  sent_ += data.size();
  held_.Keep(data);
  return true;
}

// Write and Flush are not coroutines either: what goes out is the task of
// sendBuffered, and what does not, an answer at once (done).
Task<Error> ServerResponse::Write(std::span<const char> data) {
  if (WriteHeld(data)) {
    return done(Error{});
  }
  if (auto err = state()) {
    return done(std::move(err));
  }
  if (status_ == 0) {
    status_ = 200;
  }
  if (!bodyAllowed(status_)) {
    return done(ErrBodyNotAllowed);
  }
  if (data.empty()) {
    return done(Error{});
  }
  const bool buffering = out_ == Out::kBuffering;
  if (isHead_) {
    // Only the length matters: it may become the Content-Length.
    if (buffering) {
      if (held_.Fits(data.size())) {
        held_.Count(data.size());
      } else {
        lengthUnknown_ = true;
      }
    }
    return done(Error{});
  }
  auto limit = buffering ? parseLength(header_.Get("Content-Length")) : declared_;
  if (limit && sent_ + data.size() > *limit) {
    return done(ErrContentLength);
  }
  sent_ += data.size();
  return sendBuffered(data, false);
}

Task<Error> ServerResponse::Flush() {
  if (auto err = state()) {
    return done(std::move(err));
  }
  const bool buffering = out_ == Out::kBuffering;
  if (!buffering && (held_.Size() == 0 || isHead_)) {
    return done(Error{});
  }
  if (buffering && isHead_) {
    lengthUnknown_ = true;  // the length is no longer known at the end
  }
  return sendBuffered({}, false);
}

bool ServerResponse::FinishAtOnce(Error& err) {
  const bool more = out_ == Out::kBuffering || framing_ == Framing::kChunked || held_.Size() > 0;
  rest_ = 0;
  if (more) {
    rest_ = piecesOut({}, true, restPieces_);
  }
  if (declared_ && bodyAllowed_ && !isHead_ && sent_ < *declared_) {
    // Fewer bytes than announced: the client can only find the end by the close.
    x_->close = true;
  }
  if (rest_ == 0) {
    err = Error{};
    return true;
  }
  return conn_.Writer().SendAtOnce(restPieces_, rest_, err);
}

Task<Error> ServerResponse::FinishRest() { return conn_.Writer().Send(restPieces_, rest_); }

Task<Result<std::unique_ptr<Conn>>> ServerResponse::Hijack() {
  if (auto err = state()) {
    co_return Fail(err);
  }
  if (out_ != Out::kBuffering) {
    co_return Fail(Error::New("http: response already written"));
  }
  held_.Release();
  co_return co_await conn_.TakeOver();
}

Task<void> ServerResponse::Tunnel(std::unique_ptr<Conn> client, std::unique_ptr<Conn> other) {
  co_await conn_.RunTunnel(std::move(client), std::move(other), &x_->cancel);
}

Task<Result<std::unique_ptr<Conn>>> ServerResponse::SwitchProtocols(const Header& more) {
  if (auto err = state()) {
    co_return Fail(err);
  }
  if (out_ != Out::kBuffering) {
    co_return Fail(Error::New("http: response already written"));
  }
  for (const auto& f : more) {
    header_.Add(f.name, f.value);
  }
  appendHead(101, header_, false);
  const ClientWriter::Pieces b{asio::buffer(head_)};
  if (auto err = co_await conn_.Writer().Send(b, 1)) {
    co_return Fail(Error::Wrap("response write", err));
  }
  co_return co_await Hijack();
}

void ServerResponse::Abort() {
  if (conn_.Stands() == ServerLink::Standing::kTakenOver || out_ == Out::kAborted) {
    return;
  }
  out_ = Out::kAborted;
  conn_.Close();
}

}  // namespace platform::http::detail
