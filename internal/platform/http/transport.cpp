/*
 * Carries one HTTP/1.1 request to an upstream on the loopback address and returns the response
 * with its body still to be read. RoundTrip takes a pooled connection or makes a new one and runs
 * Attempt, which dials if needed, sends the head and waits in ReadHead. A request body is sent by
 * WriteRequest, a second coroutine running beside the reader; the two meet in a shared Exchange,
 * whose flags tell each how far the other got. The caller then pulls the body through
 * UpstreamResponse::Read, and destroying the response pools or closes the connection.
 */
#include "internal/platform/http/transport.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/platform/context/context.hpp"
#include "internal/platform/http/transport_exchange.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Exchange;
using detail::LowerFirst;
using detail::UpConn;

namespace {

// Makes awaits return the error code in a tuple instead of throwing, so callers must look at it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kWriteChunk = 32768;
// After a failed request write, how long a response that was already on its
// way may still be read.
constexpr std::chrono::milliseconds kWriteFailGrace{250};

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the terminating zero of the list, so a zero byte has to be excluded
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Field values and request-line parts must not be able to end the line early.
bool NoLineBreak(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// Bytes from 0x80 up pass. A space has to fail because it would split the request line into more
// than three parts.
bool NoSpaceOrControl(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// Decides whether RoundTrip may repeat a request. The comparison is case-sensitive, and PUT and
// DELETE count as not repeatable here.
bool Idempotent(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

void AppendDecimal(std::string& s, std::uint64_t v) {
  // The longest 64-bit value has 20 decimal digits, so to_chars cannot run out of room and ec
  // needs no check.
  std::array<char, 24> b{};
  auto [p, ec] = std::to_chars(b.data(), b.data() + b.size(), v);
  s.append(b.data(), p);
}

// Writes lower-case digits without a prefix, as a chunk size line needs: 32768 becomes "8000".
void AppendHex(std::string& s, std::uint64_t v) {
  std::array<char, 24> b{};
  auto [p, ec] = std::to_chars(b.data(), b.data() + b.size(), v, 16);
  s.append(b.data(), p);
}

// Makes rejected input readable in error messages: a carriage return comes out as \x0d, a quote as
// \". Bytes from 0x80 up are kept as they are.
std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < ' ' || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      q += "\\x";
      q += hex[c >> 4];
      q += hex[c & 15];
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

Error NetError(std::string_view what, const error_code& ec) {
  return Error::New(std::string(what) + ": " + LowerFirst(ec.message()));
}

// A Conn over the upstream socket after a 101; the bytes read past the head come first.
class UpgradedConn final : public Conn {
 public:
  explicit UpgradedConn(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
  ~UpgradedConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<char> buf) override {
    auto& c = *x_->conn;
    // Leftovers are handed out without touching the socket. With 10 bytes buffered and a 4-byte
    // buf, three calls return 4, 4 and 2, and the next one reads the socket.
    if (c.buf.size() > 0) {
      std::size_t n = std::min(buf.size(), c.buf.size());
      std::memcpy(buf.data(), c.buf.data().data(), n);
      c.buf.consume(n);
      co_return n;
    }
    auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
    // Zero tells the caller that the upstream has ended its sending side.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return Fail(x_->cancelled ? ErrCanceled : NetError("read upstream", ec));
    co_return n;
  }

  Task<Error> Write(std::span<const char> data) override {
    auto [ec, n] = co_await asio::async_write(x_->conn->sock, asio::buffer(data.data(), data.size()), kAwait);
    if (ec) co_return x_->cancelled ? ErrCanceled : NetError("write upstream", ec);
    co_return Error{};
  }

  // Ends the sending direction alone; Read keeps working until the upstream closes its side.
  Error CloseWrite() override {
    error_code ec;
    x_->conn->sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return NetError("shutdown upstream", ec);
    return {};
  }

  void Close() override { x_->Close(); }

 private:
  std::shared_ptr<Exchange> x_;
};

// Response and body are one object, so the reference from GetBody is valid just as long as the
// response. Destroying it lets Release decide what becomes of the connection; after TakeConn there
// is nothing left to release.
class UpstreamResponse final : public Response, public Body {
 public:
  explicit UpstreamResponse(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
  ~UpstreamResponse() override {
    if (x_) x_->Release();
  }

  Body& GetBody() override { return *this; }

  std::unique_ptr<Conn> TakeConn() override {
    if (status != 101 || !x_) return nullptr;
    // From here the new Conn decides when the socket closes, so the request's cancellation must no
    // longer reach it.
    x_->Unsubscribe();
    auto conn = std::make_unique<UpgradedConn>(x_);
    // With x_ empty, the destructor skips Release, a second TakeConn returns null and Read reports
    // the end.
    x_.reset();
    return conn;
  }

  const Header& Trailer() const override { return trailer_; }

  // Returns as soon as some bytes are available, without filling buf; zero means the end of the
  // body or an empty buf. An error is kept in bodyErr and returned again by later calls.
  Task<Result<std::size_t>> Read(std::span<char> buf) override {
    if (!x_) co_return 0;
    auto& x = *x_;
    if (x.bodyErr) co_return Fail(x.bodyErr);
    if (x.bodyDone || buf.empty()) co_return 0;
    auto& p = *x.parser;
    auto& c = *x.conn;
    for (;;) {
      // The parser writes body bytes straight into the caller's buffer through out, so both
      // members must be set anew in each call.
      p.out = buf;
      p.produced = 0;
      // Inflated data that did not fit last time may still sit inside zlib with no input left to
      // push it out. It has to come first, or the call could wait on the socket for bytes that
      // never arrive.
      if (x.inflating) drainInflater(x, p);
      while (p.produced < buf.size() && !p.is_done() && c.buf.size() > 0) {
        error_code ec;
        std::size_t n = p.put(c.buf.data(), ec);
        c.buf.consume(n);
        // The buffered bytes end in the middle of something, such as a chunk size line; the socket
        // read below supplies the rest.
        if (ec == bhttp::error::need_more) break;
        if (ec)
          co_return fail(x.zErr ? x.zErr : Error::New("http: malformed response body: " + ec.message()));
        // No progress without an error: leave the loop rather than spin.
        if (n == 0) break;
      }
      // Checked before is_done, so the last bytes are delivered first and the following call
      // reports the end.
      if (p.produced > 0) co_return p.produced;
      if (p.is_done()) {
        // The HTTP message is complete but the gzip stream inside it is not. A body without a
        // single byte is accepted as empty.
        if (x.inflating && x.zSawInput && !x.zEnd) co_return fail(Error::New("gzip: unexpected EOF"));
        finish();
        co_return 0;
      }
      auto [ec, n] = co_await c.sock.async_read_some(c.buf.prepare(kReadChunk), kAwait);
      if (ec == asio::error::eof) {
        error_code pe;
        // Fails if a Content-Length or chunked body is still incomplete. Otherwise it completes
        // the message, and the next turn of the loop finds is_done.
        p.put_eof(pe);
        if (pe) co_return fail(Error::New("http: unexpected EOF reading response body"));
        // A body delimited by the end of the connection: the connection is spent.
        x.Close();
        continue;
      }
      if (ec) co_return fail(x.cancelled ? ErrCanceled : NetError("http: read response body", ec));
      c.buf.commit(n);
    }
  }

  // For a body already complete when the head arrives: Read then returns at bodyDone and does not
  // get to finish.
  void SetTrailer() { trailer_ = std::move(x_->trailer); }

 private:
  // Calls inflate with no input, just to collect held-back output. Z_BUF_ERROR here means there
  // was none, so it is not treated as a failure.
  static void drainInflater(Exchange& x, detail::ResponseParser& p) {
    if (x.zEnd || !x.zSawInput) return;
    x.zs.next_in = nullptr;
    x.zs.avail_in = 0;
    x.zs.next_out = reinterpret_cast<Bytef*>(p.out.data() + p.produced);
    x.zs.avail_out = static_cast<uInt>(p.out.size() - p.produced);
    int r = inflate(&x.zs, Z_NO_FLUSH);
    p.produced = p.out.size() - x.zs.avail_out;
    if (r == Z_STREAM_END) x.zEnd = true;
  }

  // Stores the error for later reads and closes the socket, either of which keeps the connection
  // out of the pool.
  Result<std::size_t> fail(Error e) {
    x_->bodyErr = e;
    x_->Close();
    return Fail(std::move(e));
  }

  void finish() {
    x_->bodyDone = true;
    trailer_ = std::move(x_->trailer);
  }

  std::shared_ptr<Exchange> x_;
  // Empty until the body has ended; filled by finish or SetTrailer.
  Header trailer_;
};

}  // namespace

namespace detail {

// v is 11 for HTTP/1.1, the one version Reusable accepts.
void ResponseParser::on_response_impl(int code, sv r, int v, error_code&) {
  status = code;
  version = v;
  reason.assign(r.data(), r.size());
}

// Fields after the head are trailers and go to the Exchange, where they outlast the move of header
// into the response.
void ResponseParser::on_field_impl(bhttp::field, sv name, sv value, error_code&) {
  (headerDone ? x_.trailer : header)
      .Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

// Returns how many bytes of body were taken. That can be fewer than offered once out is full; Read
// then leaves the rest in the connection buffer for its next call.
std::size_t ResponseParser::consume(std::string_view body, error_code& ec) {
  if (!x_.inflating) {
    std::size_t n = std::min(body.size(), out.size() - produced);
    std::memcpy(out.data() + produced, body.data(), n);
    produced += n;
    return n;
  }
  auto& zs = x_.zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  while (zs.avail_in > 0 && produced < out.size()) {
    // Reached only with input left over, so zEnd stays true when the data stops exactly at the end
    // of a member, which is what Read checks.
    if (x_.zEnd) {
      // Another gzip member follows.
      inflateReset(&zs);
      x_.zEnd = false;
    }
    x_.zSawInput = true;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    int r = inflate(&zs, Z_NO_FLUSH);
    // zlib counts avail_out down. With out of 1000 bytes and 200 produced it starts at 800; if 300
    // remain, produced becomes 700.
    produced = out.size() - zs.avail_out;
    if (r == Z_STREAM_END) {
      x_.zEnd = true;
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      x_.zErr = Error::New(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
      ec = bhttp::error::bad_chunk;  // any error stops the parser; zErr says what happened
      break;
    } else if (r == Z_BUF_ERROR) {
      // zlib could make no progress, and offering the same input again would loop forever.
      break;
    }
  }
  return body.size() - zs.avail_in;
}

Exchange::Exchange(std::shared_ptr<TransportShared> s, Pool& p, std::shared_ptr<UpConn> c)
    : shared(std::move(s)),
      pool(p),
      conn(std::move(c)),
      continueGate(conn->sock.get_executor()),
      headTimer(conn->sock.get_executor()) {}

Exchange::~Exchange() {
  // inflateEnd may run only on a stream that inflateInit2 has set up.
  if (zInit) inflateEnd(&zs);
}

// Ends pending socket operations with an error and wakes a writer waiting at continueGate. Calling
// it again is harmless.
void Exchange::Close() {
  error_code ec;
  conn->sock.close(ec);
  continueGate.cancel();
  headTimer.cancel();
}

void Exchange::StartHeadTimer(std::chrono::milliseconds d) {
  if (headDone) return;
  // Setting a new expiry cancels an earlier wait, so a second call replaces the first. The handler
  // owns a reference, which keeps the Exchange alive until it has run.
  headTimer.expires_after(d);
  headTimer.async_wait([self = shared_from_this()](error_code ec) {
    // The handler may already be queued when the timer is cancelled and then arrives without an
    // error, hence the second look at headDone.
    if (ec || self->headDone) return;
    // Set before Close so that HeadError can tell the time-out from an ordinary read failure.
    self->timedOut = true;
    self->Close();
  });
}

void Exchange::Unsubscribe() {
  if (cancel && cancelId) cancel->Unsubscribe(cancelId);
  cancelId = 0;
  cancel = nullptr;
}

// The connection may serve another request only if both directions ended cleanly. Leftover bytes
// in buf would be taken for the start of the next response, and after skipBody the upstream might
// read the next request as the announced body.
bool Exchange::Reusable() const {
  return headDone && bodyDone && !bodyErr && writeDone && !writeErr && !skipBody && !cancelled && !timedOut &&
         parser && parser->version == 11 && parser->keep_alive() && parser->status != 101 &&
         conn->sock.is_open() && conn->buf.size() == 0;
}

void Exchange::Release() {
  // Must come before Put: a late cancel would otherwise close a socket that already serves another
  // request.
  Unsubscribe();
  if (Reusable()) {
    pool.Put(conn);
    return;
  }
  Close();
  // The writer may be waiting on the request body instead of the socket, where closing the socket
  // does not wake it.
  if (writerRunning) writerCancel.emit(asio::cancellation_type::terminal);
}

}  // namespace detail

struct Transport::Impl {
  std::shared_ptr<detail::TransportShared> shared;

  Task<Error> Dial(const std::shared_ptr<UpConn>& conn, Exchange& x) {
    auto& c = *conn;
    const auto& s = shared->settings;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), c.port);
    const std::string what = "dial tcp 127.0.0.1:" + std::to_string(c.port);
    error_code ec;
    c.sock.open(tcp::v4(), ec);
    if (ec) co_return NetError(what + ": socket", ec);
    // 0 while connecting, 1 once the connect returned, 2 when the time-out closed the socket.
    auto phase = std::make_shared<int>(0);
    c.timer.expires_after(s.connectTimeout);
    c.timer.async_wait([conn, phase](error_code e) {
      // Once phase is 1 a late handler does nothing, so it cannot close a socket that has just
      // connected.
      if (e || *phase != 0) return;
      *phase = 2;
      error_code ignored;
      conn->sock.close(ignored);
    });
    auto [cec] = co_await c.sock.async_connect(ep, kAwait);
    // Read before phase is overwritten below. The time-out closes the socket, so cec alone would
    // show just an aborted connect.
    const bool timedOut = *phase == 2;
    *phase = 1;
    c.timer.cancel();
    // Cancelling closes the socket too, so it is tested before the connect error it causes.
    if (x.cancelled) co_return ErrCanceled;
    if (timedOut) co_return Error::New(what + ": i/o timeout");
    if (cec) co_return NetError(what + ": connect", cec);
    co_return detail::ConfigureSocket(c.sock, s);
  }

  // The request head; empty with err set when a part would break the framing.
  static std::string BuildHead(const OutboundRequest& req, bool addGzip, Error& err) {
    if (!ValidToken(req.method)) {
      err = Error::New("http: invalid method " + Quote(req.method));
      return {};
    }
    if (!NoSpaceOrControl(req.target)) {
      err = Error::New("http: invalid request target " + Quote(req.target));
      return {};
    }
    if (!NoLineBreak(req.host) || req.host.find(' ') != std::string::npos) {
      err = Error::New("http: invalid host " + Quote(req.host));
      return {};
    }
    std::string h;
    h.reserve(256);
    h.append(req.method).append(" ").append(req.target).append(" HTTP/1.1\r\nHost: ");
    h.append(req.host).append("\r\n");
    for (const auto& f : req.header) {
      // These three are written here from the request's own host, body and contentLength. Copying
      // them as well could give the upstream two conflicting lengths.
      if (EqualFold(f.name, "Host") || EqualFold(f.name, "Content-Length") ||
          EqualFold(f.name, "Transfer-Encoding")) {
        continue;
      }
      if (!ValidToken(f.name)) {
        err = Error::New("http: invalid header field name " + Quote(f.name));
        return {};
      }
      if (!NoLineBreak(f.value)) {
        // The message names the field but leaves out its value.
        err = Error::New("http: invalid header field value for " + Quote(f.name));
        return {};
      }
      h.append(f.name).append(": ").append(f.value).append("\r\n");
    }
    if (addGzip) h.append("Accept-Encoding: gzip\r\n");
    if (req.body) {
      // WriteRequest picks its framing from the same optional length, so the two must stay in
      // step.
      if (req.contentLength) {
        h.append("Content-Length: ");
        AppendDecimal(h, *req.contentLength);
        h.append("\r\n");
      } else {
        h.append("Transfer-Encoding: chunked\r\n");
      }
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      // Methods that usually carry a body state its absence; a GET without one gets no length
      // line.
      h.append("Content-Length: 0\r\n");
    }
    h.append("\r\n");
    return h;
  }

  // Sends the head (when not yet sent) and the body; runs beside the response reader.
  static Task<void> WriteRequest(std::shared_ptr<Exchange> x, std::string head) {
    // Runs detached and may outlast Attempt, so it owns its reference to the Exchange and its copy
    // of the head. Failures are reported through writeErr.
    auto& sock = x->conn->sock;
    // Does not close the socket itself: the upstream may have answered before it stopped reading.
    // The short timer then ends the wait for the head.
    auto fail = [&](Error e) {
      x->writeErr = std::move(e);
      x->writerRunning = false;
      if (x->cancelled) x->writeErr = ErrCanceled;
      x->StartHeadTimer(
          std::min<std::chrono::milliseconds>(kWriteFailGrace, x->shared->settings.responseHeaderTimeout));
    };
    {
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(head), kAwait);
      if (ec) co_return fail(NetError("http: write request", ec));
    }
    // The flags are tested first because a cancel of the gate before the wait begins would be
    // lost.
    if (x->expectContinue && !x->headDone && !x->gotContinue) {
      x->continueGate.expires_after(x->shared->settings.expectContinueTimeout);
      // Ends on expiry, a 100, a final response or Close. The result does not say which, so the
      // state is examined below.
      co_await x->continueGate.async_wait(kAwait);
    }
    if (x->skipBody || !sock.is_open()) {
      x->writerRunning = false;
      if (!x->skipBody) co_return fail(Error::New("http: connection closed while writing request"));
      // The writer is finished, yet skipBody still keeps Reusable false.
      x->writeDone = true;
      co_return;
    }
    std::unique_ptr<char[]> data(new char[kWriteChunk]);
    std::uint64_t sent = 0;
    const bool chunked = !x->reqLength;
    for (;;) {
      std::size_t want = kWriteChunk;
      if (!chunked) {
        if (sent == *x->reqLength) break;
        // Caps the read at what was declared, so surplus body data is not sent. For a length of
        // 40000 a full first read takes 32768 and the next asks for 7232.
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *x->reqLength - sent));
      }
      auto r = co_await x->reqBody->Read(std::span<char>(data.get(), want));
      // The exchange may have been cancelled or closed while the body read was suspended.
      if (x->cancelled || !sock.is_open()) co_return fail(ErrCanceled);
      if (!r) {
        // The announced body can no longer be completed, so the connection is given up and a
        // pending head read ends.
        x->Close();
        co_return fail(Error::Wrap("http: read request body", r.error()));
      }
      const std::size_t n = *r;
      if (n == 0) {
        // Too few bytes would leave the upstream waiting for the rest; a chunked body simply ends
        // here.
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
      error_code ec;
      if (chunked) {
        // One chunk is the size in hex, a line break, the data and another line break, sent as one
        // gathered write. n is above zero here, which matters because a zero-size chunk would end
        // the body.
        std::string size;
        AppendHex(size, n);
        size += "\r\n";
        std::array<asio::const_buffer, 3> bufs{asio::buffer(size), asio::buffer(data.get(), n),
                                               asio::buffer("\r\n", 2)};
        std::tie(ec, std::ignore) = co_await asio::async_write(sock, bufs, kAwait);
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(sock, asio::buffer(data.get(), n), kAwait);
      }
      if (ec) co_return fail(NetError("http: write request body", ec));
      sent += n;
    }
    if (chunked) {
      std::string last = "0\r\n";
      for (const auto& f : x->reqBody->Trailer()) {
        // The body is already out, so a bad trailer field is dropped instead of failing the
        // request.
        if (!ValidToken(f.name) || !NoLineBreak(f.value)) continue;
        last.append(f.name).append(": ").append(f.value).append("\r\n");
      }
      last += "\r\n";
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(last), kAwait);
      if (ec) co_return fail(NetError("http: write request body", ec));
    }
    x->writerRunning = false;
    x->writeDone = true;
    // The wait for the head is timed from the end of the request, so a slow upload does not use it
    // up.
    x->StartHeadTimer(x->shared->settings.responseHeaderTimeout);
  }

  // Error for a failure while waiting for the head.
  static Error HeadError(Exchange& x, const error_code& ec) {
    // The order matters: cancelling and timing out both close the socket, and ec then shows only
    // the aborted read.
    if (x.cancelled) return ErrCanceled;
    // With writeErr set the timer was the short one started after a failed write, so the write
    // error is the one to report.
    if (x.timedOut && !x.writeErr) return Error::New("http: timeout awaiting response headers");
    if (x.writeErr) return x.writeErr;
    if (ec == asio::error::eof) {
      return Error::New(x.gotResponseBytes
                            ? "http: unexpected EOF reading response headers"
                            : "http: upstream closed the connection before sending a response");
    }
    return NetError("http: read response headers", ec);
  }

  // Reads responses until a final one; relays 1xx on the way.
  static Task<Error> ReadHead(Exchange& x, OutboundRequest& req) {
    auto& c = *x.conn;
    const auto limit = x.shared->settings.maxResponseHeaderBytes;
    for (;;) {
      // A parser handles a single message. Bytes read past a 1xx response stay in c.buf for the
      // next parser.
      x.parser.emplace(x);
      auto& p = *x.parser;
      p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
      // Lifts Beast's default limit on the body size.
      p.body_limit(boost::none);
      // A HEAD response may state a length but has no body; without this the parser would wait for
      // one.
      if (x.isHead) p.skip(true);
      while (!p.is_header_done()) {
        if (c.buf.size() > 0) {
          error_code ec;
          std::size_t n = p.put(c.buf.data(), ec);
          c.buf.consume(n);
          if (!ec) continue;
          if (ec == bhttp::error::header_limit) {
            std::string m = "http: upstream response headers exceeded ";
            AppendDecimal(m, limit);
            co_return Error::New(m + " bytes; aborted");
          }
          if (ec != bhttp::error::need_more) {
            co_return Error::New("http: malformed response from upstream: " + ec.message());
          }
        }
        // Bytes the parser cannot use yet stay in the buffer, so their number is bounded here as
        // well.
        if (c.buf.size() >= limit) {
          std::string m = "http: upstream response headers exceeded ";
          AppendDecimal(m, limit);
          co_return Error::New(m + " bytes; aborted");
        }
        auto [ec, n] = co_await c.sock.async_read_some(c.buf.prepare(kReadChunk), kAwait);
        if (ec) co_return HeadError(x, ec);
        if (n > 0) x.gotResponseBytes = true;
        c.buf.commit(n);
      }
      const int status = p.status;
      // 101 counts as final, because the connection stops speaking HTTP after it.
      if (status >= 100 && status < 200 && status != 101) {
        if (status == 100 && x.expectContinue) {
          x.gotContinue = true;
          x.continueGate.cancel();
        }
        if (req.onInformational) co_await req.onInformational(status, p.header);
        // The request may have been cancelled while the callback was suspended.
        if (x.cancelled) co_return ErrCanceled;
        continue;
      }
      x.headDone = true;
      x.headTimer.cancel();
      if (x.writerRunning && x.expectContinue) {
        // The upstream answered without waiting for the body: it is not sent.
        x.skipBody = true;
        x.continueGate.cancel();
      }
      co_return Error{};
    }
  }

  // One attempt on conn; retryable tells whether a failure may be tried again on a new connection.
  Task<Result<std::unique_ptr<Response>>> Attempt(OutboundRequest& req, std::shared_ptr<UpConn> conn,
                                                  detail::Pool& pool, bool& retryable) {
    retryable = false;
    auto x = std::make_shared<Exchange>(shared, pool, conn);
    x->isHead = req.method == "HEAD";
    if (req.cancel) {
      x->cancel = req.cancel;
      // The weak reference keeps the subscription from holding the Exchange alive. cancelled is
      // set before Close, so the operations that fail as a result report ErrCanceled.
      x->cancelId = req.cancel->Subscribe([w = std::weak_ptr<Exchange>(x)] {
        if (auto s = w.lock()) {
          s->cancelled = true;
          s->Close();
          if (s->writerRunning) s->writerCancel.emit(asio::cancellation_type::terminal);
        }
      });
      // True when the callback already ran during Subscribe.
      if (x->cancelled) {
        x->cancelId = 0;
        x->cancel = nullptr;
        co_return Fail(ErrCanceled);
      }
    }
    // The failure returns below go through here, so no subscription, open socket or waiting writer
    // is left behind.
    auto failWith = [&](Error e) -> Result<std::unique_ptr<Response>> {
      x->Unsubscribe();
      x->Close();
      if (x->writerRunning) x->writerCancel.emit(asio::cancellation_type::terminal);
      return Fail(std::move(e));
    };

    if (!conn->sock.is_open()) {
      if (auto err = co_await Dial(conn, *x)) co_return failWith(err);
    }

    // Compression is requested only where it can be undone unseen: the caller did not choose an
    // encoding, the body is not a byte range, and a body is expected.
    const bool addGzip =
        !req.header.Has("Accept-Encoding") && !req.header.Has("Range") && req.method != "HEAD";
    Error headErr;
    std::string head = BuildHead(req, addGzip, headErr);
    if (headErr) co_return failWith(headErr);

    if (req.body) {
      x->reqBody = req.body;
      x->reqLength = req.contentLength;
      x->expectContinue = req.inboundVersion >= 11 && req.header.HasToken("Expect", "100-continue");
      // Set before the spawn, so a cancel or failure from here on knows there is a writer to stop.
      x->writerRunning = true;
      asio::co_spawn(conn->sock.get_executor(), WriteRequest(x, std::move(head)),
                     asio::bind_cancellation_slot(x->writerCancel.slot(), asio::detached));
    } else {
      auto [ec, n] = co_await asio::async_write(conn->sock, asio::buffer(head), kAwait);
      if (ec) {
        retryable = !x->cancelled;
        co_return failWith(x->cancelled ? ErrCanceled : NetError("http: write request", ec));
      }
      x->writeDone = true;
      x->StartHeadTimer(shared->settings.responseHeaderTimeout);
    }

    if (auto err = co_await ReadHead(*x, req)) {
      // Once a byte of a response has arrived the upstream has dealt with the request, so it must
      // not be sent again.
      retryable = !x->gotResponseBytes && !x->cancelled && !x->timedOut;
      co_return failWith(err);
    }

    auto& p = *x->parser;
    auto resp = std::make_unique<UpstreamResponse>(x);
    resp->status = p.status;
    resp->reason = p.reason;
    resp->header = std::move(p.header);
    if (const auto* cl = resp->header.Get("Content-Length")) {
      std::uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
      // The whole value must be a number; "12x" leaves contentLength unset.
      if (ec == std::errc{} && ptr == cl->data() + cl->size()) resp->contentLength = v;
    }
    for (auto value : resp->header.Values("Trailer")) {
      while (!value.empty()) {
        // Splits the comma-separated list and skips empty entries: "A, ,B" gives the names A and
        // B.
        auto comma = value.find(',');
        auto name = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (!name.empty()) resp->trailerNames.emplace_back(name);
      }
    }
    const auto* ce = resp->header.Get("Content-Encoding");
    if (addGzip && ce && EqualFold(*ce, "gzip")) {
      resp->header.Del("Content-Encoding");
      // The length counts compressed bytes, which no longer matches what Read returns.
      resp->header.Del("Content-Length");
      resp->contentLength.reset();
      if (!p.is_done()) {
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
        if (inflateInit2(&x->zs, 16 + MAX_WBITS) != Z_OK) co_return failWith(Error::New("gzip: init failed"));
        x->zInit = true;
        x->inflating = true;
      }
    }
    if (p.is_done() || p.status == 101) {
      // With nothing left to read, the connection can return to the pool without a call to Read.
      x->bodyDone = true;
      resp->SetTrailer();
    }
    co_return std::unique_ptr<Response>(std::move(resp));
  }
};

Transport::Transport(TransportSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->shared = std::make_shared<detail::TransportShared>(std::move(settings));
}

// Defined here because destroying impl_ needs the complete Impl type.
Transport::~Transport() = default;

Task<Result<std::unique_ptr<Response>>> Transport::RoundTrip(OutboundRequest& req) {
  auto ex = co_await asio::this_coro::executor;
  auto& pool = detail::LocalPool(ex, impl_->shared);
  // A body is a stream that the first attempt may have partly consumed, so requests with one are
  // not repeated.
  const bool mayRetry = req.body == nullptr && Idempotent(req.method);
  auto conn = pool.Take(req.port);
  if (!conn) conn = std::make_shared<UpConn>(ex, req.port);
  bool retryable = false;
  auto r = co_await impl_->Attempt(req, conn, pool, retryable);
  // A failure on a new connection is final; only a reused one may have been closed while idle. The
  // second attempt's retryable is ignored, which limits a request to two attempts.
  if (r || !retryable || !mayRetry || !conn->reused) co_return r;
  // The upstream dropped a pooled connection as we reused it: once more on a fresh one.
  co_return co_await impl_->Attempt(req, std::make_shared<UpConn>(ex, req.port), pool, retryable);
}

}  // namespace platform::http
