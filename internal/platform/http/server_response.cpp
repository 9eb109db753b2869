// The response side of a served connection: status, framing, head
// formatting and body writes by gather, never copying flushed body bytes.
#include <array>
#include <charconv>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/http/server_conn.hpp"
#include "internal/platform/http/server_head.hpp"
#include "internal/platform/http/socket_conn.hpp"
#include "internal/platform/log/log.hpp"

namespace platform::http::detail {

using boost::system::error_code;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

const Error ErrHijacked = Error::New("http: connection has been hijacked");
const Error ErrClosed = Error::New("http: connection closed");
const Error ErrBodyNotAllowed =
    Error::New("http: request method or response status code does not allow body");
const Error ErrContentLength = Error::New("http: wrote more than the declared Content-Length");

// Unflushed response bodies live in 32 KiB blocks recycled per thread, so
// neither a request nor an idle connection holds one of its own.
struct BlockPool {
  std::vector<char*> free;
  ~BlockPool() {
    for (char* b : free) delete[] b;
  }
};
thread_local BlockPool pool;
constexpr std::size_t kPoolKeep = 64;

char* TakeBlock() {
  if (pool.free.empty()) return new char[ServerConn::kBodyBuffer];
  char* b = pool.free.back();
  pool.free.pop_back();
  return b;
}

void GiveBlock(char* b) {
  if (pool.free.size() < kPoolKeep) {
    pool.free.push_back(b);
  } else {
    delete[] b;
  }
}

std::optional<std::uint64_t> ParseLength(const std::string* v) {
  if (v == nullptr || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || p != v->data() + v->size()) return std::nullopt;
  return n;
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace

Header& ServerResponse::GetHeader() { return c_.respHeader_; }
Header& ServerResponse::Trailer() { return c_.respTrailer_; }
Task<Error> ServerResponse::WriteHeader(int status) { return c_.WriteInformational(status); }
Task<Error> ServerResponse::Write(std::span<const char> data) { return c_.RespWrite(data); }
Task<Error> ServerResponse::Flush() { return c_.RespFlush(); }
Task<Result<std::unique_ptr<Conn>>> ServerResponse::Hijack() { return c_.RespHijack(); }
void ServerResponse::Abort() { c_.RespAbort(); }

void ServerConn::ReleaseBodyBuffer() {
  if (wbuf_ != nullptr) {
    GiveBlock(wbuf_);
    wbuf_ = nullptr;
  }
  wlen_ = 0;
}

void ServerConn::AppendHead(int status, const Header& h, bool final) {
  HeadFraming f;
  f.final = final;
  if (final) {
    if (bodyAllowed_) f.contentLength = declared_;
    f.chunked = chunked_;
    f.close = closeAfter_;
    f.keepAlive10 = !closeAfter_ && req_.version < 11;
  }
  head_.clear();
  AppendResponseHead(head_, status, h, f);
}

void ServerConn::PrepareHead(bool finishing) {
  if (status_ == 0) status_ = 200;
  bodyAllowed_ = BodyAllowed(status_);
  declared_.reset();
  const std::string* lengthField = respHeader_.Get("Content-Length");
  auto handlerLength = ParseLength(lengthField);
  bool trailerDeclared = respHeader_.Has("Trailer");
  chunked_ = closeDelimited_ = false;
  if (!bodyAllowed_) {
    // No body and no framing.
  } else if (handlerLength) {
    declared_ = handlerLength;
  } else if (finishing && !overflowed_ && !trailerDeclared && respTrailer_.empty()) {
    if (!(isHead_ && wlen_ == 0)) declared_ = wlen_;
  } else if (isHead_) {
    // Nothing follows the head anyway.
  } else if (req_.version >= 11) {
    chunked_ = true;
  } else {
    closeDelimited_ = true;
    closeAfter_ = true;
  }
  if (wantsClose_ || peerGone_ || respHeader_.HasToken("Connection", "close")) closeAfter_ = true;
  if (!bodyDone_) {
    // Unread input: either the client may never send it, or it is too much to skip.
    if (expectContinue_ && !continueSent_) {
      closeAfter_ = true;
    } else {
      auto remaining = parser_->content_length_remaining();
      if (!remaining || *remaining > kMaxDrain) closeAfter_ = true;
    }
  }
  AppendHead(status_, respHeader_, true);
}

Task<Error> ServerConn::Send(const asio::const_buffer* bufs, std::size_t count) {
  if (count == 0) co_return Error{};
  std::array<asio::const_buffer, 8> seq;
  std::copy(bufs, bufs + count, seq.begin());
  auto [ec, n] = co_await asio::async_write(socket_, std::span<asio::const_buffer>(seq.data(), count), kTok);
  (void)n;
  if (ec) {
    broken_ = true;
    // The client is gone: whatever the handler still does is for nobody.
    cancel_.Cancel();
    co_return SocketError("write", ec);
  }
  co_return Error{};
}

Task<Error> ServerConn::SendBuffered(std::span<const char> more, bool finishing) {
  static constexpr std::string_view kCRLF = "\r\n";
  std::array<asio::const_buffer, 8> b;
  std::size_t k = 0;
  if (!headWritten_) {
    PrepareHead(finishing);
    headWritten_ = true;
    b[k++] = asio::buffer(head_);
  }
  std::size_t bodyLen = (isHead_ || !bodyAllowed_) ? 0 : wlen_ + more.size();
  if (bodyLen > 0) {
    if (chunked_) {
      auto [p, ec] = std::to_chars(sizeLine_, sizeLine_ + 16, bodyLen, 16);
      (void)ec;
      *p++ = '\r';
      *p++ = '\n';
      b[k++] = asio::buffer(sizeLine_, p - sizeLine_);
    }
    if (wlen_ > 0) b[k++] = asio::buffer(wbuf_, wlen_);
    if (!more.empty()) b[k++] = asio::buffer(more.data(), more.size());
    if (chunked_) b[k++] = asio::buffer(kCRLF);
  }
  wlen_ = 0;
  if (finishing && chunked_) {
    tail_.clear();
    tail_ += "0\r\n";
    for (const auto& f : respTrailer_) {
      if (ValidFieldName(f.name)) AppendField(tail_, f.name, f.value);
    }
    tail_ += "\r\n";
    b[k++] = asio::buffer(tail_);
  }
  co_return co_await Send(b.data(), k);
}

Task<Error> ServerConn::WriteInformational(int status) {
  if (hijacked_) co_return ErrHijacked;
  if (aborted_ || closed_) co_return ErrClosed;
  if (status < 100 || status > 999) {
    log::Print("http: invalid WriteHeader code " + std::to_string(status));
    co_return Error::New("http: invalid status code " + std::to_string(status));
  }
  if (status >= 200 || status == 101) {
    if (status_ == 0) status_ = status;
    co_return Error{};
  }
  if (status_ != 0 || headWritten_) co_return Error{};  // too late for an interim response
  bool skip = req_.version < 11 || (status == 100 && continueSent_);
  if (!skip) {
    if (status == 100) continueSent_ = true;
    AppendHead(status, respHeader_, false);
    asio::const_buffer b = asio::buffer(head_);
    if (auto err = co_await Send(&b, 1)) co_return err;
  }
  respHeader_.clear();
  co_return Error{};
}

Task<Error> ServerConn::RespWrite(std::span<const char> data) {
  if (hijacked_) co_return ErrHijacked;
  if (aborted_ || closed_) co_return ErrClosed;
  if (broken_) co_return Error::New("http: connection broken");
  if (status_ == 0) status_ = 200;
  if (!BodyAllowed(status_)) co_return ErrBodyNotAllowed;
  if (data.empty()) co_return Error{};
  if (isHead_) {
    // Only the length matters: it may become the Content-Length.
    if (!headWritten_) {
      if (wlen_ + data.size() <= kBodyBuffer) {
        wlen_ += data.size();
      } else {
        overflowed_ = true;
      }
    }
    co_return Error{};
  }
  auto limit = headWritten_ ? declared_ : ParseLength(respHeader_.Get("Content-Length"));
  if (limit && sent_ + data.size() > *limit) co_return ErrContentLength;
  sent_ += data.size();
  if (!headWritten_ && wlen_ + data.size() <= kBodyBuffer) {
    if (wbuf_ == nullptr) wbuf_ = TakeBlock();
    std::memcpy(wbuf_ + wlen_, data.data(), data.size());
    wlen_ += data.size();
    co_return Error{};
  }
  co_return co_await SendBuffered(data, false);
}

Task<Error> ServerConn::RespFlush() {
  if (hijacked_) co_return ErrHijacked;
  if (aborted_ || closed_) co_return ErrClosed;
  if (broken_) co_return Error::New("http: connection broken");
  if (headWritten_ && (wlen_ == 0 || isHead_)) co_return Error{};
  if (!headWritten_ && isHead_) overflowed_ = true;  // the length is no longer known at the end
  co_return co_await SendBuffered({}, false);
}

Task<Error> ServerConn::FinishResponse() {
  if (!headWritten_ || chunked_ || wlen_ > 0) {
    if (auto err = co_await SendBuffered({}, true)) co_return err;
  }
  if (declared_ && bodyAllowed_ && !isHead_ && sent_ < *declared_) {
    // Fewer bytes than announced: the client can only find the end by the close.
    closeAfter_ = true;
  }
  co_return Error{};
}

Task<Result<std::unique_ptr<Conn>>> ServerConn::RespHijack() {
  if (hijacked_) co_return Fail(ErrHijacked);
  if (aborted_ || closed_ || broken_) co_return Fail(ErrClosed);
  if (headWritten_) co_return Fail(Error::New("http: response already written"));
  co_await StopWatch();
  hijacked_ = true;
  DisarmTimer();
  std::string leftover(static_cast<const char*>(readbuf_.data().data()), readbuf_.size());
  readbuf_.consume(readbuf_.size());
  ReleaseBodyBuffer();
  if (id_ != 0) {
    core_.Untrack(id_);
    id_ = 0;
  }
  co_return NewSocketConn(std::move(socket_), std::move(leftover));
}

void ServerConn::RespAbort() {
  if (hijacked_ || aborted_) return;
  aborted_ = true;
  closed_ = true;
  error_code ec;
  socket_.close(ec);
}

}  // namespace platform::http::detail
