#pragma once
// The client transport to upstreams on 127.0.0.1: direct TCP, a pool of
// idle connections, time-outs, transparent gzip, expect-continue, 1xx
// relay and protocol switches.
//
// Threading: one Transport is shared by all connections on all threads.
// RoundTrip runs on the caller's executor and dials on it; idle connections
// are kept per io_context, so the request path takes no global lock.
// OpenConnections may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/message/message.hpp"

namespace platform::http {

struct TransportSettings {
  std::chrono::milliseconds connectTimeout{5'000};
  std::chrono::seconds keepAliveIdle{30};
  std::chrono::seconds keepAliveInterval{15};
  int keepAliveCount = 9;
  std::size_t maxIdlePerHost = 32;
  std::size_t maxIdleTotal = 1024;
  std::chrono::milliseconds idleTimeout{90'000};
  // A connection that comes back while its upstream already has
  // maxIdlePerHost kept idle is not closed at once but kept this long
  // unused: a load with more exchanges in flight than the idle limit would
  // otherwise close connections as they end and dial again for the next
  // requests. These count toward maxIdleTotal, which therefore bounds every
  // idle connection; 0 closes them at once.
  std::chrono::milliseconds burstIdleTimeout{2'000};
  // An upstream that serves only so many connections at a time leaves the
  // others waiting in its listen queue, where their requests stay until a
  // connection it serves closes. A new connection unanswered for this long
  // is taken for one such, and for a while no pool keeps a burst's
  // connection to that upstream: they close as they came back, as with no
  // burst's time. Far above the answer times of a loaded agent (tens of
  // ms at 1000 connections on one core): taken for a queue, a slow answer
  // would close a busy load's connections and make it dial again.
  std::chrono::milliseconds queuedAnswerTime{1'000};
  std::chrono::milliseconds responseHeaderTimeout{30'000};
  std::chrono::milliseconds expectContinueTimeout{1'000};
  std::size_t maxResponseHeaderBytes = 10 << 20;
  // No byte of the request taken by the upstream for this long while some
  // of it waits to go out: the exchange ends. An upstream that stops reading
  // a request body would otherwise hold the exchange, and its client, for
  // ever. The same progress deadline as the server's on the client side.
  std::chrono::milliseconds writeProgressTimeout{60'000};
  // What response heads and trailers being received and held, and the
  // request heads written from them, may take, with whatever else counts
  // against the same budget (the server's request heads, say); a response
  // head past it fails the exchange. nullptr: the process's own
  // (HeadBudget::Process()). Not owned.
  HeadBudget* headBudget = nullptr;
  // An upstream that answers before it has read the whole request body
  // keeps the connection only if the rest of the body is sent within this
  // time after the response ended.
  std::chrono::milliseconds requestFinishGrace{50};
  // A request that cannot be sent twice (one with a body, or whose method is
  // not idempotent) takes no pooled connection idle for longer than the
  // upstream's learnt idle limit less a margin: the larger of keepAliveMargin
  // and the limit / keepAliveMarginDivisor. The margin covers the time between
  // the upstream's last write and the connection going idle here, and between
  // taking it and the request arriving: event-loop delays, which reached 86 ms
  // on a loaded 2-core machine. The tenth covers upstreams whose idle timer is
  // only roughly kept (the announced time is in whole seconds).
  std::chrono::milliseconds keepAliveMargin{250};
  int keepAliveMarginDivisor = 10;
};

// The failure of an exchange whose upstream took no byte of the request for
// the write progress time-out.
inline const Error ErrWriteTimeout = Error::New("http: timeout writing request to upstream");

// Lifetimes: req must stay valid until RoundTrip returns. body and cancel
// must outlive the Response: the body may still be sent after the head
// arrived (dropping the Response stops that and cancels a pending body Read
// with terminal cancellation), and the Response unsubscribes from cancel.
struct OutboundRequest {
  std::uint16_t port = 0;  // dials 127.0.0.1:port
  std::string method;
  std::string target;                          // path and "?query", as on the request line
  std::string host;                            // the Host field
  Header header;                               // every other field, sent as it stands
  Body* body = nullptr;                        // nullptr: no body
  std::optional<std::uint64_t> contentLength;  // with a body: its length, nullopt for chunked
  unsigned inboundVersion = 11;                // expect-continue applies to 11 and later
  Cancellation* cancel = nullptr;
  // Each 1xx other than 101 that arrives before the final response, in order.
  std::function<Task<void>(int status, const Header& header)> onInformational;
};

class Response {
 public:
  virtual ~Response() = default;
  int status = 0;
  std::string reason;
  Header header;  // as received, less Content-Encoding/Content-Length when inflated
  std::optional<std::uint64_t> contentLength;  // declared length, nullopt when unknown
  std::vector<std::string> trailerNames;       // from the "Trailer" field
  // The body (empty for HEAD, 1xx, 204, 304). Trailers are on it after the end.
  virtual Body& GetBody() = 0;
  // For 101: the upstream connection, with bytes read past the head first.
  virtual std::unique_ptr<Conn> TakeConn() = 0;
};

class Transport {
 public:
  explicit Transport(TransportSettings settings = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends req and returns the final response once its head has arrived.
  // Dropping the response returns the connection to the pool when the
  // exchange completed and allows reuse, and closes it otherwise.
  Task<Result<std::unique_ptr<Response>>> RoundTrip(OutboundRequest& req);

  // The upstream connections open now, in use or idle, on every event loop.
  std::size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
