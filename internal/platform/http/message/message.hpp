#pragma once
// The types a handler and the client transport exchange: request, response
// writer, streaming bodies, raw connections and request cancellation.
//
// Threading: every connection, with its handler and whatever the handler
// does through the transport, runs on one io_context thread. None of these
// objects is safe for use from another thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/wire/header.hpp"

namespace platform::http {

template <class T>
using Task = boost::asio::awaitable<T>;

// Fires when the client goes away or the server gives up the request.
class Cancellation {
 public:
  bool Cancelled() const noexcept { return cancelled_; }
  // fn runs once on cancellation (at once if already cancelled). Returns an id for Unsubscribe.
  std::uint64_t Subscribe(std::function<void()> fn);
  // The same for a member of an object that may end before the request
  // does: target->Fn() runs only if target still lives then. Nothing is
  // allocated.
  template <class T, void (T::*Fn)()>
  std::uint64_t Subscribe(const std::shared_ptr<T>& target) {
    return subscribe(std::weak_ptr<void>(target), [](void* p) { (static_cast<T*>(p)->*Fn)(); });
  }
  void Unsubscribe(std::uint64_t id) noexcept;
  void Cancel();
  // Whoever may learn late that the request is given up (the server, whose
  // watch for a client that leaves starts only after a while) is asked at
  // once: the transport asks when a final response head has come, before it
  // hands the response on. check(ctx) cancels when the request is given up.
  void SetCheck(void (*check)(void*), void* ctx) noexcept {
    check_ = check;
    checkCtx_ = ctx;
  }
  void Check() {
    if (!cancelled_ && check_ != nullptr) {
      check_(checkCtx_);
    }
  }

 private:
  bool cancelled_ = false;
  void (*check_)(void*) = nullptr;
  void* checkCtx_ = nullptr;
  std::uint64_t next_ = 1;
  std::uint64_t subscribe(std::weak_ptr<void> target, void (*onTarget)(void*));
  struct Subscriber {
    std::uint64_t id;
    std::function<void()> fn;  // or, when onTarget is set, onTarget(target)
    std::weak_ptr<void> target;
    void (*onTarget)(void*) = nullptr;
    void Run() const {
      if (onTarget == nullptr) {
        fn();
      } else if (auto t = target.lock()) {
        onTarget(t.get());
      }
    }
  };
  // A request has one or two at a time (its upstream exchange, a tunnel):
  // they fit in place, with no allocation per request.
  boost::container::small_vector<Subscriber, 2> subscribers_;
};

// A request body whose framing the client broke: its fault, answered with
// 400, never the upstream's. Body reads fail with one of these (wrapped).
inline const Error ErrBodyMalformed = Error::New("malformed chunked encoding");
inline const Error ErrBodyChunkLine = Error::New("chunk line too long");
inline const Error ErrBodyTrailer = Error::New("trailer section too large");
bool IsMalformedBody(const Error& err);
// A request body that stopped coming: no byte of it arrived for the
// server's progress time. The client's fault too (408), never the
// upstream's. Body reads fail with it (wrapped by whoever passes it on).
inline const Error ErrBodyTimeout = Error::New("http: request body read timed out");

// A message body read as a stream.
class Body {
 public:
  virtual ~Body() = default;
  // Up to buf.size() bytes; 0 marks the end of the body. Errors are final.
  virtual Task<Result<std::size_t>> Read(std::span<char> buf) = 0;
  // Up to buf.size() bytes that are at hand without waiting (they came with
  // the head, say), for a caller that would rather send them together with
  // something of its own. 0 when none are, or the body cannot tell; the end
  // of the body and errors are left to Read.
  virtual std::size_t ReadBuffered(std::span<char> /*buf*/) { return 0; }
  // ReadBuffered without the copy: up to max body bytes at hand, taken as
  // ReadBuffered takes them, where they lie in the body's own buffer. They
  // stay there, unchanged, until the next call on the body: the caller is
  // done with them (has sent them) before it calls it again. Empty when
  // none are, or the body keeps no bytes it could lend.
  virtual std::span<const char> TakeBuffered(std::size_t /*max*/) { return {}; }
  // ReadBuffered, and where the body can, one read of the peer tried at
  // once that does not wait (the bytes sit in the socket already): no frame
  // of a Read. 0 when nothing came so; the end of the body and errors are
  // left to Read, which reports what a read tried here ran into.
  virtual std::size_t ReadNow(std::span<char> buf) { return ReadBuffered(buf); }
  // Whether a Read now would wait for the peer: nothing at hand, and the
  // peer has sent nothing since the last read. False when the body cannot
  // tell. For a caller that holds its read buffer only while bytes move
  // through it.
  virtual bool WouldWait() const { return false; }
  // Waits, holding none of the caller's memory, until a Read may find
  // something: bytes, the end of the body, or a failure (which Read then
  // reports). At once when WouldWait is false.
  virtual Task<void> AwaitReadable() { co_return; }
  // Whether the body has ended: a Read now would return 0 without waiting,
  // and Trailer is complete. False when the body cannot tell. For a caller
  // that would rather not await a Read only to learn that.
  virtual bool Ended() const { return false; }
  // Trailer fields; complete once Read has returned 0 (or Ended is true).
  virtual const Header& Trailer() const = 0;
};

// A raw two-way byte stream: a taken-over client connection or the upstream
// connection of a protocol switch. Bytes already read past the message head
// come out of Read first.
class Conn {
 public:
  virtual ~Conn() = default;
  // Up to buf.size() bytes; 0 at the end of the stream.
  virtual Task<Result<std::size_t>> Read(std::span<char> buf) = 0;
  // Writes all of data.
  virtual Task<Error> Write(std::span<const char> data) = 0;
  // Shuts down the sending side (half-close).
  virtual Error CloseWrite() = 0;
  // Closes at once; pending reads and writes end with an error.
  virtual void Close() = 0;
  // Ends reading: bytes already read past a message head still come out of
  // Read, then Read fails with ErrReadStopped and leaves the socket alone;
  // a read waiting on the socket ends so at once. Writes go on.
  virtual void StopReading() = 0;
  // Gives the socket up without closing it: the caller owns the returned
  // descriptor (-1 when there is none), and the Conn is closed for use.
  virtual int Release() = 0;
};

// What Read gives once StopReading was called.
inline const Error ErrReadStopped = Error::New("read stopped");

struct Request {
  std::string method;
  std::string target;    // the request-target as received
  std::string path;      // its path, in the encoding received ("" for "*" and authority form)
  std::string rawQuery;  // the text after the first '?', without it
  bool hasQuery = false;
  unsigned version = 11;   // 10 for HTTP/1.0, 11 for HTTP/1.1
  Header header;           // every field as received, in order
  std::string host;        // host of an absolute-form target, else the Host field, else ""
  std::string remoteAddr;  // peer address "ip:port" ("[ip6]:port")
  // Declared body length: 0 when there is no body, nullopt when chunked.
  std::optional<std::uint64_t> contentLength = 0;
  Body* body = nullptr;            // never null while the handler runs
  Cancellation* cancel = nullptr;  // never null while the handler runs
};

// The handler's side of the response. Header fields set before the final
// status is written go out with it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& GetHeader() = 0;
  // 1xx: sends the status line and header at once (not to an HTTP/1.0
  // client) and empties the header. Final status: fixes the status; the
  // head goes out with the first Flush or body write, or at the end.
  // A second final status is ignored.
  virtual Task<Error> WriteHeader(int status) = 0;
  // What WriteHeader does for a final status, where it needs no wait: true
  // when the status is taken so; false when WriteHeader is to be awaited
  // instead (it says why). For a caller that would rather not await a task
  // that has nothing to wait for.
  virtual bool SetStatus(int /*status*/) { return false; }
  // Body bytes (WriteHeader(200) first if no status was written).
  virtual Task<Error> Write(std::span<const char> data) = 0;
  // What Write does with bytes it holds back to send with the head, where
  // it needs no wait: true when they are taken so; false when Write is to
  // be awaited instead.
  virtual bool WriteHeld(std::span<const char> /*data*/) { return false; }
  // Sends what is buffered, the head included.
  virtual Task<Error> Flush() = 0;
  // Trailer fields sent after the body (chunked framing only).
  virtual Header& Trailer() = 0;
  // Takes the client connection over; the server no longer touches it.
  virtual Task<Result<std::unique_ptr<Conn>>> Hijack() = 0;
  // Sends a 101 head holding the header fields set and then those of more,
  // written as every head is, and takes the client connection over as
  // Hijack does. Only before anything of the response went out.
  virtual Task<Result<std::unique_ptr<Conn>>> SwitchProtocols(const Header& more) = 0;
  // Copies bytes both ways between the taken-over client connection and
  // another connection until both directions have ended (each destination's
  // sending side shut down at its source's end) or one fails, then closes
  // both; also when the request is cancelled. At a graceful shutdown the
  // server may hand the pair on instead (ServerSettings::tunnelStore).
  virtual Task<void> Tunnel(std::unique_ptr<Conn> client, std::unique_ptr<Conn> other) = 0;
  // Closes the client connection at once without completing the response.
  virtual void Abort() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// The plain-text error reply: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", sends
// the status and message plus a line feed. Other fields already set stay.
Task<void> ReplyError(ResponseWriter& w, std::string message, int status);

}  // namespace platform::http
