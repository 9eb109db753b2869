/*
 * Serves one client connection: Run tracks it and loops over ReadHead and ServeOne until a flag
 * such as closeAfter_, broken_ or peerGone_ ends it. Head reads, body reads and the watch for a
 * leaving client all fill readbuf_, so just one of them may be pending, and ServeOne ends the
 * others before the connection reads again. Bytes past the current request stay in readbuf_ for
 * the next ReadHead. A single timer carries the deadlines: when one passes it sets timedOut_ and
 * cancels the socket's operations, which the waiting read sees as its end.
 */
#include "internal/platform/http/server_conn.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/platform/http/socket_conn.hpp"
#include "internal/platform/log/log.hpp"

namespace platform::http::detail {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Errors come back as values beside the byte count, so a failed read or write doesn't throw
// through the loop.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kBodyReadSize = 16 * 1024;
// An idle connection keeps buffers up to these sizes; larger ones are freed.
constexpr std::size_t kKeepReadBuffer = 16 * 1024;
constexpr std::size_t kKeepHeadBuffer = 4 * 1024;

// An IPv4 client on a dual-stack socket shows up as a v4-mapped IPv6 address and is turned back to
// plain IPv4. Real IPv6 addresses get brackets, which keep their colons apart from the port's.
std::string FormatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Ids come from the counter that tunnels use too. peak remembers the highest count since Untrack
// last lowered it.
std::uint64_t ServerCore::Track(const std::shared_ptr<ServerConn>& c) {
  std::lock_guard lock(mu);
  auto id = nextId++;
  conns.emplace(id, c);
  peak = std::max(peak, conns.size());
  return id;
}

void ServerCore::Untrack(std::uint64_t id) {
  std::lock_guard lock(mu);
  // A second call for the same id ends here, so it can neither notify nor end a burst again.
  if (conns.erase(id) == 0) return;
  if (conns.empty()) cv.notify_all();
  // A burst ends when the count falls to a quarter of its peak: with a peak of 1000, if that
  // reaches kBurstConnections, at 250. The peak then restarts from 250, so the callback doesn't
  // run for each later close. It runs with mu held and must not take that lock.
  if (peak >= kBurstConnections && conns.size() <= peak / 4) {
    peak = conns.size();
    if (onBurstEnd) onBurstEnd();
  }
}

// The timer takes its executor from the member socket_, since the parameter has been moved from by
// then.
ServerConn::ServerConn(ServerCore& core, tcp::socket socket, const tcp::endpoint& peer)
    : core_(core), socket_(std::move(socket)), timer_(socket_.get_executor()) {
  remoteAddr_ = FormatRemote(peer);
}

ServerConn::~ServerConn() {
  ReleaseBodyBuffer();
  if (id_ != 0) core_.Untrack(id_);
}

// self lives in the coroutine's frame and so keeps the connection alive until the loop is over.
Task<void> ServerConn::Run(std::shared_ptr<ServerConn> self) {
  self->id_ = self->core_.Track(self);
  try {
    co_await self->Loop();
  } catch (const std::exception& e) {
    log::Print("http: panic serving " + self->remoteAddr_ + ": " + e.what());
  } catch (...) {
    log::Print("http: panic serving " + self->remoteAddr_);
  }
  self->StopTimer();
  // A hijacked socket belongs to its new owner and is not closed here.
  if (!self->hijacked_) {
    error_code ec;
    self->socket_.close(ec);
  }
  // Untracked now and not in the destructor, which a pending handler's reference can delay; the
  // zero id keeps the destructor from doing it again.
  if (self->id_ != 0) {
    self->core_.Untrack(self->id_);
    self->id_ = 0;
  }
}

// idle_ is set only while ReadHead waits for a request's first byte. closed_ makes ReadHead give
// up even if bytes arrived just before the close.
void ServerConn::CloseIfIdle() {
  if (idle_ && !hijacked_) {
    closed_ = true;
    error_code ec;
    socket_.close(ec);
  }
}

// closed_ is set first, so that whatever the cancellation or the aborted reads set off already
// finds the connection ended.
void ServerConn::ForceClose() {
  if (hijacked_) return;
  closed_ = true;
  cancel_.Cancel();
  error_code ec;
  socket_.close(ec);
}

void ServerConn::ArmTimer(std::chrono::milliseconds d) { ArmTimerAt(std::chrono::steady_clock::now() + d); }

// A later deadline is only stored, and the pending wait picks it up when it fires. With a wait set
// for second 10, moving the deadline to 60 costs nothing now, while moving it to 5 starts a new
// wait at once.
void ServerConn::ArmTimerAt(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
  if (!timerWaiting_ || deadline_ < timerAt_) WaitTimer();
}

void ServerConn::WaitTimer() {
  // Setting a new expiry cancels the old wait, but its handler may already be queued as a success;
  // the generation number tells it that it was replaced.
  auto gen = ++timerGen_;
  timerAt_ = deadline_;
  timerWaiting_ = true;
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
    if (gen != self->timerGen_) return;  // replaced by a wait for an earlier deadline
    self->timerWaiting_ = false;
    if (ec || self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() < self->deadline_) {
      self->WaitTimer();  // the deadline moved later meanwhile
      return;
    }
    // Set before the cancel, so that the aborted operation's coroutine can tell a time-out when it
    // resumes.
    self->timedOut_ = true;
    error_code ignored;
    self->socket_.cancel(ignored);
  });
}

// The wait stays pending and does nothing when it fires on a deadline of max; this spares a timer
// cancel per request.
void ServerConn::DisarmTimer() { deadline_ = std::chrono::steady_clock::time_point::max(); }

void ServerConn::StopTimer() {
  DisarmTimer();
  // Makes a handler that is already queued return at once; the cancel below lets go of the
  // reference a pending one holds.
  ++timerGen_;
  timerWaiting_ = false;
  timer_.cancel();
}

Task<void> ServerConn::Loop() {
  for (bool first = true;; first = false) {
    if (!co_await ReadHead(first)) co_return;
    co_await ServeOne();
    if (hijacked_ || aborted_ || broken_ || closeAfter_ || peerGone_ || closed_) co_return;
    // Checked after the exchange, so a request under way at shutdown still gets its response.
    if (core_.closing.load()) co_return;
  }
}

// Strings and headers are cleared in place, so their storage can serve the next request. The
// pointers in req_ lead to members of this connection and stay valid across requests.
void ServerConn::ResetExchange() {
  req_.method.clear();
  req_.target.clear();
  req_.path.clear();
  req_.rawQuery.clear();
  req_.hasQuery = false;
  req_.version = 11;
  req_.header.clear();
  req_.host.clear();
  req_.remoteAddr = remoteAddr_;
  req_.contentLength = 0;
  req_.body = &body_;
  req_.cancel = &cancel_;
  reqTrailer_.clear();
  cancel_ = Cancellation{};
  bodyDone_ = bodyFailed_ = expectContinue_ = continueSent_ = wantsClose_ = handlerDone_ = false;
  respHeader_.clear();
  respTrailer_.clear();
  status_ = 0;
  headWritten_ = false;
  bodyAllowed_ = true;
  isHead_ = chunked_ = closeDelimited_ = overflowed_ = false;
  declared_.reset();
  sent_ = 0;
  wlen_ = 0;
}

// True leaves the parsed head in req_ and what followed it in readbuf_; false means the connection
// must end, with any error reply already sent.
Task<bool> ServerConn::ReadHead(bool first) {
  const auto& s = core_.settings;
  // The header time-out runs from the accept for a first request, else from
  // the request's first byte; a head that arrives whole never needs it.
  const auto start = std::chrono::steady_clock::now();
  auto headerDeadline = start + s.readHeaderTimeout;
  if (readbuf_.size() == 0) {
    // Waiting for the next request: hold as little memory as possible.
    if (readbuf_.capacity() > kKeepReadBuffer) readbuf_.shrink_to_fit();
    if (head_.capacity() > kKeepHeadBuffer) std::string().swap(head_);
    // A first request on a connection from an adopted listening socket is
    // awaited even while closing: its client connected to a socket that
    // outlives this server and expects an answer.
    const bool owed = first && core_.settings.listenFd >= 0;
    // CloseIfIdle passes over a connection whose first request is still owed an answer.
    idle_ = !owed;
    if ((core_.closing.load() && !owed) || closed_) co_return false;
    // With the default settings a first request has 10 s from here for its whole head; a later one
    // may take 60 s to begin, then 10 s from its first bytes.
    ArmTimerAt(first ? headerDeadline : start + s.idleTimeout);
    auto [ec, n] = co_await socket_.async_read_some(readbuf_.prepare(kReadSize), kTok);
    idle_ = false;
    if (n == 0 || timedOut_ || closed_) co_return false;
    readbuf_.commit(n);
    if (!first) headerDeadline = std::chrono::steady_clock::now() + s.readHeaderTimeout;
  }

  ResetExchange();
  parser_.emplace(req_, reqTrailer_);
  // The parser stops at the end of the head, so body bytes wait in readbuf_ until ReadBody has a
  // buffer for them.
  parser_->eager(false);
  parser_->body_limit(boost::none);
  // Like the limit's usual reading, some slack past it before refusing.
  std::size_t limit = s.maxHeaderBytes + 4096;
  // The parser takes a 32-bit limit, so a larger setting is clamped instead of wrapping to a small
  // one. The default gives 1048576 + 4096 = 1052672 bytes.
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
  for (;;) {
    // Buffered bytes are parsed before any read: a pipelined head may be here whole, and waiting
    // for more could then stall.
    if (readbuf_.size() > 0) {
      error_code ec;
      std::size_t used = parser_->put(readbuf_.data(), ec);
      readbuf_.consume(used);
      if (ec && ec != http::error::need_more) {
        DisarmTimer();
        co_await ReplyAndClose(ec == http::error::header_limit ? 431 : 400);
        co_return false;
      }
      if (parser_->is_header_done()) break;
    }
    // The same absolute deadline on each pass: a client that trickles its head in gains no time.
    ArmTimerAt(headerDeadline);
    auto [ec, n] = co_await socket_.async_read_some(readbuf_.prepare(kReadSize), kTok);
    if (n == 0 || timedOut_ || closed_) {
      DisarmTimer();
      co_return false;
    }
    readbuf_.commit(n);
  }
  DisarmTimer();
  if (!FillRequest()) {
    co_await ReplyAndClose(400);
    co_return false;
  }
  co_return true;
}

// Splits the target into host, path and query: "/a?b=1#c" gives path "/a" and rawQuery "b=1", the
// fragment dropped. False for a target in none of the accepted forms, which ReadHead answers with
// 400.
bool ServerConn::FillRequest() {
  std::string_view t = req_.target;
  std::string_view rest;
  if (StartsWithFold(t, "http://") || StartsWithFold(t, "https://")) {
    auto afterScheme = t.substr(t.find("://") + 3);
    auto end = afterScheme.find_first_of("/?#");
    req_.host.assign(afterScheme.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : afterScheme.substr(end);
    if (req_.host.empty()) return false;
  } else if (!t.empty() && t[0] == '/') {
    rest = t;
  } else if (t == "*") {
    rest = {};
  } else if (req_.method == "CONNECT" && !t.empty()) {
    req_.host.assign(t);  // authority form
  } else {
    return false;
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  req_.path.assign(rest.substr(0, q));
  if (q != std::string_view::npos) {
    // Keeps "/a?" apart from "/a": both have an empty rawQuery, but only the first has a query.
    req_.hasQuery = true;
    req_.rawQuery.assign(rest.substr(q + 1));
  }
  // A host named in the target wins over the Host header.
  if (req_.host.empty()) {
    if (const auto* h = req_.header.Get("Host")) req_.host = *h;
  }
  if (parser_->chunked()) {
    // No value means a length unknown in advance; a request with neither chunks nor a length
    // counts as 0.
    req_.contentLength.reset();
  } else {
    req_.contentLength = parser_->content_length().value_or(0);
  }
  bodyDone_ = parser_->is_done();
  expectContinue_ = req_.version >= 11 && req_.header.HasToken("Expect", "100-continue");
  // HTTP/1.0 connections close unless the client asks to keep them, later versions stay open
  // unless it asks to close.
  wantsClose_ = req_.header.HasToken("Connection", "close") ||
                (req_.version == 10 && !req_.header.HasToken("Connection", "keep-alive"));
  return true;
}

Task<void> ServerConn::ServeOne() {
  isHead_ = req_.method == "HEAD";
  // Only with the body whole: before that, the watch would compete with ReadBody for the body's
  // bytes.
  if (bodyDone_) StartWatch();
  if (req_.method == "OPTIONS" && req_.target == "*") {
    respHeader_.Set("Content-Length", "0");
    co_await resp_.WriteHeader(200);
  } else {
    try {
      co_await core_.handler->ServeHTTP(resp_, req_);
    } catch (const std::exception& e) {
      log::Print("http: panic serving " + remoteAddr_ + ": " + e.what());
      RespAbort();
    } catch (...) {
      log::Print("http: panic serving " + remoteAddr_);
      RespAbort();
    }
  }
  // From here ServerBody::Read refuses, so a task the handler left behind can't start another body
  // read during the waits below.
  handlerDone_ = true;
  if (hijacked_) co_return;
  // In this order, because a body read that ends with the body's last bytes starts the watch,
  // which StopWatch must then end.
  co_await EndBodyRead();
  co_await StopWatch();
  if (aborted_ || broken_ || closed_) co_return;
  if (auto err = co_await FinishResponse()) co_return;
  ReleaseBodyBuffer();
  // The next head starts where this body ends, so the rest must be read off, or the connection
  // closed.
  if (!bodyDone_ && !closeAfter_ && !bodyFailed_) {
    if (!co_await DrainBody()) closeAfter_ = true;
  }
  if (closeAfter_ && UnreadInput()) co_await LingerClose();
}

bool ServerConn::UnreadInput() {
  if (!bodyDone_ || readbuf_.size() > 0) return true;
  error_code ec;
  // A failed query counts as unread input, which at worst costs an attempt to linger.
  return socket_.available(ec) > 0 || ec;
}

// ---- request body ----

const Header& ServerBody::Trailer() const { return c_.reqTrailer_; }

Task<Result<std::size_t>> ServerBody::Read(std::span<char> buf) {
  // The body belongs to the handler call: a read after it returned (by a
  // task it left running) would race the connection's own reads.
  if (c_.handlerDone_) co_return Fail(Error::New("http: invalid Read on closed Body"));
  co_return co_await c_.ReadBody(buf);
}

// Decodes straight into buf and returns as soon as there is some data, so a short count is normal;
// 0 for a buffer that isn't empty means the end.
Task<Result<std::size_t>> ServerConn::ReadBody(std::span<char> buf) {
  if (bodyDone_ || hijacked_) co_return std::size_t{0};
  if (bodyFailed_) co_return Fail(Error::New("http: invalid request body"));
  if (aborted_ || closed_) co_return Fail(Error::New("http: connection closed"));
  // Without room the parser could deliver nothing, and the loop would wait for data it can't hand
  // over.
  if (buf.empty()) co_return std::size_t{0};
  // Sent at most once, on the first read that needs it, and not after the response head, which an
  // interim response may not follow.
  if (expectContinue_ && !continueSent_ && !headWritten_) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTok);
    (void)n;
    if (ec) {
      broken_ = true;
      co_return Fail(SocketError("write", ec));
    }
  }
  parser_->sink = buf;
  parser_->taken = 0;
  for (;;) {
    if (readbuf_.size() > 0) {
      error_code ec;
      std::size_t used = parser_->put(readbuf_.data(), ec);
      readbuf_.consume(used);
      if (ec && ec != http::error::need_more) {
        bodyFailed_ = true;
        // After a framing error nobody can tell where the next request starts, so the connection
        // can't be reused.
        closeAfter_ = true;
        co_return Fail(Error::New("http: invalid request body: " + ec.message()));
      }
      if (parser_->is_done()) {
        bodyDone_ = true;
        StartWatch();
      }
      std::size_t got = parser_->taken;
      if (got > 0 || bodyDone_) {
        // buf is the caller's and may be gone after this call, so the parser must not keep it.
        parser_->sink = {};
        co_return got;
      }
      // Framing such as a chunk-size line was consumed without body data; the rest of the buffer
      // is parsed before the socket is read.
      if (used > 0 && !ec) continue;
    }
    bodyReading_ = true;
    auto [ec, n] = co_await socket_.async_read_some(readbuf_.prepare(kBodyReadSize), kTok);
    bodyReading_ = false;
    if (n == 0) {
      bodyFailed_ = true;
      closeAfter_ = true;
      // A client that closes before the body is complete is an error, not the body's end.
      if (!ec || ec == asio::error::eof) co_return Fail(Error::New("unexpected EOF"));
      co_return Fail(SocketError("read", ec));
    }
    readbuf_.commit(n);
  }
}

Task<bool> ServerConn::DrainBody() {
  std::array<char, 4096> scratch;
  std::size_t total = 0;
  // The client asked before sending; it may never send.
  if (expectContinue_ && !continueSent_) co_return false;
  while (!bodyDone_) {
    auto r = co_await ReadBody(scratch);
    if (!r) co_return false;
    total += *r;
    // Past this much, giving up the connection is preferred to reading on for a body nobody wants.
    if (total > kMaxDrain) co_return false;
  }
  // The read that completed the body started the watch, which would otherwise be filling readbuf_
  // when the next head is read.
  co_await StopWatch();
  co_return true;
}

// Makes one read of at most kReadSize bytes. If it brings data the watch isn't renewed, so a
// client that leaves after pipelining goes unnoticed here. The callback's reference keeps readbuf_
// alive while the read is pending.
void ServerConn::StartWatch() {
  if (watching_ || peerGone_ || hijacked_ || closed_) return;
  watching_ = true;
  socket_.async_read_some(readbuf_.prepare(kReadSize),
                          asio::bind_cancellation_slot(
                              watchSig_.slot(), [self = shared_from_this()](error_code ec, std::size_t n) {
                                self->watching_ = false;
                                if (n > 0) {
                                  // The start of a pipelined request: kept for later.
                                  self->readbuf_.commit(n);
                                  return;
                                }
                                if (ec == asio::error::operation_aborted || self->closed_ || self->hijacked_)
                                  return;
                                // A client that shut only its sending side looks the same and is
                                // also taken as gone: the request is cancelled and Loop ends after
                                // it.
                                self->peerGone_ = true;
                                self->cancel_.Cancel();
                              }));
}

Task<void> ServerConn::EndBodyRead() {
  if (!bodyReading_) co_return;
  // A body read that the handler left running (an upstream that answered
  // before taking the whole body) ends before the connection reads again.
  error_code ec;
  // Cancels all pending operations on the socket, where StopWatch's signal reaches the watch's
  // read alone. The cancelled read resumes later on this executor, so the loop below yields until
  // it has cleared its flag.
  socket_.cancel(ec);
  while (bodyReading_) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
}

Task<void> ServerConn::StopWatch() {
  if (!watching_) co_return;
  // The signal only asks for the end; readbuf_ is free again once the callback has run and cleared
  // watching_.
  watchSig_.emit(asio::cancellation_type::terminal);
  while (watching_) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
}

// ---- connection end ----

Task<void> ServerConn::ReplyAndClose(int status) {
  // Neither reply gives a Content-Length: the end of the connection marks the end of its body.
  std::string_view reply =
      status == 431 ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"
                    : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                      "close\r\n\r\n400 Bad Request";
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(reply), kTok);
  (void)n;
  if (!ec) co_await LingerClose();
}

Task<void> ServerConn::LingerClose() {
  // Closing with unread input makes the kernel reset the connection, which
  // can destroy the response in flight; read what the client still sends
  // for a moment after our end is shut.
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // Armed once for the whole drain, so a client that keeps sending holds the connection for half a
  // second at most, or until kMaxDrain bytes.
  ArmTimer(std::chrono::milliseconds(500));
  std::array<char, 4096> scratch;
  std::size_t total = 0;
  while (total < kMaxDrain) {
    auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kTok);
    if (n == 0 || timedOut_) break;
    total += n;
  }
  DisarmTimer();
  // Tells Loop to stop; Run then closes the socket.
  closed_ = true;
}

}  // namespace platform::http::detail
