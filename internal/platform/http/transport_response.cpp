// The response side of an exchange: body reads (inflated for gzip), the raw
// connection of a protocol switch, and the pool return when the response ends.

#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/platform/context/context.hpp"
#include "internal/platform/http/transport_exchange.hpp"
#include "internal/platform/http/wire.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Exchange;
using detail::NetError;

namespace {

// Makes each co_await yield the error code in a tuple instead of throwing it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Equals the largest buffer capacity that Pool::Put lets an idle connection keep.
constexpr std::size_t kReadChunk = 16384;

// A Conn over the upstream socket after a 101; the bytes read past the head come first.
class UpgradedConn final : public Conn {
 public:
  explicit UpgradedConn(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
  // An upgraded connection no longer speaks HTTP, so it is closed here and never goes back to the
  // pool.
  ~UpgradedConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<char> buf) override {
    auto& c = *x_->conn;
    // With 10 bytes buffered and a 4-byte buf, three calls return 4, 4 and 2 bytes before the
    // socket is read.
    if (c.buf.size() > 0) {
      std::size_t n = std::min(buf.size(), c.buf.size());
      std::memcpy(buf.data(), c.buf.data().data(), n);
      c.buf.consume(n);
      co_return n;
    }
    auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
    if (ec == asio::error::eof) co_return 0;
    // Cancellation shows up as a failed socket operation; the flag tells it from a real network
    // error.
    if (ec) co_return Fail(x_->cancelled ? ErrCanceled : NetError("read upstream", ec));
    co_return n;
  }

  Task<Error> Write(std::span<const char> data) override {
    auto [ec, n] = co_await asio::async_write(x_->conn->sock, asio::buffer(data.data(), data.size()), kAwait);
    if (ec) co_return x_->cancelled ? ErrCanceled : NetError("write upstream", ec);
    co_return Error{};
  }

  // Shuts only the sending half, so Read can still collect what the upstream sends.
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

class UpstreamResponse final : public Response, public Body {
 public:
  explicit UpstreamResponse(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
  ~UpstreamResponse() override {
    if (x_) x_->Release();
  }

  Body& GetBody() override { return *this; }

  std::unique_ptr<Conn> TakeConn() override {
    if (status != 101 || !x_) return nullptr;
    // From here the UpgradedConn alone decides how long the connection lives. Resetting x_ keeps
    // the destructor from releasing it, makes a second call return nullptr and makes Read report
    // the end.
    x_->Unsubscribe();
    auto conn = std::make_unique<UpgradedConn>(x_);
    x_.reset();
    return conn;
  }

  const Header& Trailer() const override { return trailer_; }

  // Returns as soon as one pass produces bytes, so 0 for a non-empty buf means the end of the
  // body. Each pass tries the inflater's held output first, then buffered input, and only then the
  // socket. An error is stored in bodyErr and repeated by later calls.
  Task<Result<std::size_t>> Read(std::span<char> buf) override {
    if (!x_) co_return 0;
    auto& x = *x_;
    if (x.bodyErr) co_return Fail(x.bodyErr);
    if (buf.empty()) co_return 0;
    if (x.bodyDone) {
      // NewResponse may have set bodyDone at once, so for an empty body this is the place where
      // the writer gets its grace time.
      if (writerStillNeeded()) co_await finishRequest();
      co_return 0;
    }
    auto& p = *x.parser;
    auto& c = *x.conn;
    for (;;) {
      p.out = buf;
      p.produced = 0;
      // The inflater can hold output that did not fit the last buffer. It must come out before the
      // is_done() check below, or the tail of a body whose input is used up would be lost.
      if (x.inflating) drainInflater(x, p);
      while (p.produced < buf.size() && !p.is_done() && c.buf.size() > 0) {
        error_code ec;
        std::size_t n = p.put(c.buf.data(), ec);
        c.buf.consume(n);
        // The parser needs more bytes than are buffered, for example the rest of a chunk header,
        // so the loop goes on to read.
        if (ec == bhttp::error::need_more) break;
        if (ec)
          co_return fail(x.zErr ? x.zErr : Error::New("http: malformed response body: " + ec.message()));
        if (n == 0) break;
      }
      if (p.produced > 0) co_return p.produced;
      if (p.is_done()) {
        // The HTTP body is complete but its gzip stream is not. An empty body, for which zSawInput
        // is still false, passes.
        if (x.inflating && x.zSawInput && !x.zEnd) co_return fail(Error::New("gzip: unexpected EOF"));
        finish();
        if (writerStillNeeded()) co_await finishRequest();
        co_return 0;
      }
      if (auto left = p.content_length_remaining(); left && !x.inflating && c.buf.size() == 0) {
        // A plain body of known length, nothing buffered: read it straight
        // into the caller's buffer and let the parser count it in place.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*left, buf.size()));
        auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(buf.data(), want), kAwait);
        if (ec == asio::error::eof) co_return fail(Error::New("http: unexpected EOF reading response body"));
        if (ec) co_return fail(x.cancelled ? ErrCanceled : NetError("http: read response body", ec));
        if (n == 0) continue;
        error_code pe;
        // The bytes already lie at p.out, which consume() recognises by the equal addresses, so it
        // counts them without copying.
        p.put(asio::buffer(buf.data(), n), pe);
        if (pe) co_return fail(Error::New("http: malformed response body: " + pe.message()));
        co_return p.produced;
      }
      auto [ec, n] = co_await c.sock.async_read_some(c.buf.prepare(kReadChunk), kAwait);
      if (ec == asio::error::eof) {
        error_code pe;
        // Accepts the end only if the body has no other delimiter; a short Content-Length or an
        // unfinished chunked body gives an error. On success the next pass sees is_done() and
        // finishes.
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

  // For responses that are complete with their head; finish() never runs for those.
  void SetTrailer() { trailer_ = std::move(x_->trailer); }

 private:
  // Runs inflate with no input to fetch what zlib holds back. No unread input is lost by this,
  // since consume() leaves such bytes in the connection's buffer. With 4096 bytes of room and
  // avail_out at 1000 afterwards, produced becomes 3096.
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

  // Closes the connection because the position in the byte stream is no longer known, and keeps
  // the error for later reads.
  Result<std::size_t> fail(Error e) {
    x_->bodyErr = e;
    x_->Close();
    return Fail(std::move(e));
  }

  void finish() {
    x_->bodyDone = true;
    trailer_ = std::move(x_->trailer);
  }

  // An upstream may answer before it has read the whole request body (and
  // then read and drop the rest). The connection can carry another request
  // only once the body is sent, so the end of the response waits a moment
  // for the writer; a body still unsent after that costs the connection.
  bool writerStillNeeded() const {
    // When keep_alive() is false the connection cannot be pooled anyway, so waiting would gain
    // nothing.
    const auto& x = *x_;
    return x.writerRunning && !x.skipBody && !x.cancelled && x.parser && x.parser->keep_alive();
  }
  Task<void> finishRequest() {
    // The wait ends at the grace time or when the writer cancels the gate. Its result is ignored:
    // the caller has the whole body, and Reusable() later checks writeDone.
    x_->writeGate.expires_after(x_->shared->settings.requestFinishGrace);
    co_await x_->writeGate.async_wait(kAwait);
  }

  std::shared_ptr<Exchange> x_;
  Header trailer_;
};

}  // namespace

namespace detail {

void ResponseParser::on_response_impl(int code, sv r, int v, error_code&) {
  status = code;
  version = v;
  reason.assign(r.data(), r.size());
}

void ResponseParser::on_field_impl(bhttp::field, sv name, sv value, error_code&) {
  (headerDone ? x_.trailer : header)
      .Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

// Returns how many input bytes were taken; the parser offers the rest again on a later call. A
// plain body of 100 bytes with room for 60 gives 60. For gzip, if 500 bytes come in and the output
// fills after 200, it returns 200 and 300 stay buffered.
std::size_t ResponseParser::consume(std::string_view body, error_code& ec) {
  if (!x_.inflating) {
    std::size_t n = std::min(body.size(), out.size() - produced);
    // Bytes read straight into the caller's buffer are already in place.
    if (body.data() != out.data() + produced) std::memcpy(out.data() + produced, body.data(), n);
    produced += n;
    return n;
  }
  auto& zs = x_.zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  while (zs.avail_in > 0 && produced < out.size()) {
    if (x_.zEnd) {
      // Another gzip member follows.
      inflateReset(&zs);
      x_.zEnd = false;
    }
    x_.zSawInput = true;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    int r = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (r == Z_STREAM_END) {
      x_.zEnd = true;
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      x_.zErr = Error::New(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
      ec = bhttp::error::bad_chunk;  // any error stops the parser; zErr says what happened
      break;
    } else if (r == Z_BUF_ERROR) {
      break;
    }
  }
  return body.size() - zs.avail_in;
}

// Members are initialised in the order of their declaration. conn has to stay declared before the
// timers, which take their executor from it.
Exchange::Exchange(std::shared_ptr<TransportShared> s, Pool& p, std::shared_ptr<UpConn> c)
    : shared(std::move(s)),
      pool(p),
      conn(std::move(c)),
      continueGate(conn->sock.get_executor()),
      writeGate(conn->sock.get_executor()),
      headTimer(conn->sock.get_executor()) {}

Exchange::~Exchange() {
  if (zInit) inflateEnd(&zs);
}

// May be called repeatedly. Closing the socket aborts pending reads and writes, and cancelling
// continueGate wakes a writer that waits for "100 Continue".
void Exchange::Close() {
  error_code ec;
  conn->sock.close(ec);
  continueGate.cancel();
  headTimer.cancel();
}

void Exchange::StartHeadTimer(std::chrono::milliseconds d) {
  if (headDone) return;
  headTimer.expires_after(d);
  // The handler holds a reference, so the Exchange lives until the timer fires or is cancelled.
  headTimer.async_wait([self = shared_from_this()](error_code ec) {
    // The expiry may already be queued when the head arrives and the timer is cancelled, hence the
    // second look at headDone.
    if (ec || self->headDone) return;
    self->timedOut = true;
    self->Close();
  });
}

void Exchange::Unsubscribe() {
  if (cancel && cancelId) cancel->Unsubscribe(cancelId);
  cancelId = 0;
  cancel = nullptr;
}

// Both directions must have ended cleanly. If the caller drops a response halfway, bodyDone is
// false and the unread rest would corrupt the next exchange; leftover bytes in buf would do the
// same. HTTP/1.0 is refused even with keep-alive.
bool Exchange::Reusable() const {
  return headDone && bodyDone && !bodyErr && writeDone && !writeErr && !skipBody && !cancelled && !timedOut &&
         parser && parser->version == 11 && parser->keep_alive() && parser->status != 101 &&
         conn->sock.is_open() && conn->buf.size() == 0;
}

void Exchange::Release() {
  Unsubscribe();
  if (Reusable()) {
    pool.Put(conn);
    return;
  }
  Close();
  // Closing the socket does not wake a writer that is waiting for something else, such as the next
  // piece of reqBody.
  if (writerRunning) writerCancel.emit(asio::cancellation_type::terminal);
}

Result<std::unique_ptr<Response>> NewResponse(std::shared_ptr<Exchange> x, bool addedGzip) {
  auto& p = *x->parser;
  auto resp = std::make_unique<UpstreamResponse>(x);
  resp->status = p.status;
  resp->reason = p.reason;
  resp->header = std::move(p.header);
  if (const auto* cl = resp->header.Get("Content-Length")) {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    // The whole value must be a number: "12" sets contentLength, while "12a" leaves it empty.
    if (ec == std::errc{} && ptr == cl->data() + cl->size()) resp->contentLength = v;
  }
  for (auto value : resp->header.Values("Trailer")) {
    wire::ForEachListItem(value, [&](std::string_view name) { resp->trailerNames.emplace_back(name); });
  }
  const auto* ce = resp->header.Get("Content-Encoding");
  if (addedGzip && ce && EqualFold(*ce, "gzip")) {
    resp->header.Del("Content-Encoding");
    // This length counts compressed bytes and would not match what Read delivers.
    resp->header.Del("Content-Length");
    resp->contentLength.reset();
    if (!p.is_done()) {
      // Adding 16 makes zlib expect a gzip wrapper, and MAX_WBITS allows the largest window. On
      // failure resp is destroyed, and its Release() closes the connection because bodyDone is
      // unset.
      if (inflateInit2(&x->zs, 16 + MAX_WBITS) != Z_OK) return Fail(Error::New("gzip: init failed"));
      x->zInit = true;
      x->inflating = true;
    }
  }
  // After a 101 there is no HTTP body; the bytes that follow belong to TakeConn().
  if (p.is_done() || p.status == 101) {
    x->bodyDone = true;
    resp->SetTrailer();
  }
  return std::unique_ptr<Response>(std::move(resp));
}

}  // namespace detail

}  // namespace platform::http
