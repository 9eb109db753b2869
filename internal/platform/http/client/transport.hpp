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
#include "internal/platform/http/client/transport_settings.hpp"
#include "internal/platform/http/message/message.hpp"

namespace platform::http {

// The failure of an exchange whose upstream took no byte of the request for
// the write progress time-out.
inline const Error ErrWriteTimeout = Error::New("http: timeout writing request to upstream");

// Lifetimes: req must stay valid until RoundTrip returns, and cancel until
// the Response is dropped (it unsubscribes then). The body may still be
// sent after the head arrived, by a writer that runs beside the response:
// the body must stay valid until that writer has ended. It has when
// RoundTrip fails or gives a 101, when the response body's Read has given
// its end (0), and once End returns. Dropping the Response before that
// stops the writer without waiting for it: its pending body Read is
// cancelled with terminal cancellation, and the body must outlive that
// read.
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
  // Ends the exchange before its body was read to its end: a request body
  // still being sent is given up and the writer's end awaited; the
  // connection then closes. Nothing of the exchange reads the request
  // body afterwards. A body read to its end needs none: its last Read
  // awaited the writer already.
  virtual Task<void> End() = 0;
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
  // Lowers maxIdleTotal to n (never raises it), for a process whose
  // descriptors leave room for only so many idle connections. Before the
  // first RoundTrip: the pools read the setting without a lock.
  void KeepIdleWithin(std::size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
