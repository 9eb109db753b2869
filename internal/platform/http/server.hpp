#pragma once
// The HTTP/1.1 server: one listening address, one handler, keep-alive,
// header read and idle time-outs, a head size limit, graceful shutdown.
//
// Threading: Serve runs worker threads (one io_context each); Shutdown may
// be called from any other thread while Serve runs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/message.hpp"

namespace platform::http {

// What Serve returns after Shutdown.
inline const Error ErrServerClosed = Error::New("http: Server closed");

struct ServerSettings {
  std::string addr = ":8080";  // host:port; empty host: all addresses; "" alone: port 80
  std::chrono::milliseconds readHeaderTimeout{10'000};
  std::chrono::milliseconds idleTimeout{60'000};
  std::size_t maxHeaderBytes = 1 << 20;
  // No byte of a request body read, or of a response write the client keeps
  // waiting, moved for this long: the exchange ends and the connection closes.
  std::chrono::milliseconds progressTimeout{60'000};
  // Client connections open at once, taken-over ones included. 0: as many as
  // the descriptor limit leaves room for with one upstream descriptor each.
  std::size_t maxConnections = 0;
  unsigned threads = 0;  // 0: one per CPU the process may run on
};

class Server {
 public:
  Server(ServerSettings settings, Handler& handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener. Errors read like "listen tcp :8080: bind: address already in use".
  Error Listen();
  // The bound port, once Listen succeeded.
  std::uint16_t Port() const;
  // The connection cap in force.
  std::size_t MaxConnections() const;
  // The most bytes one connection has held in its buffers so far.
  std::size_t PeakConnectionBytes() const;
  // Serves until Shutdown; then returns ErrServerClosed. Listens first if needed.
  Error Serve();
  Error ListenAndServe() { return Serve(); }
  // Stops accepting at once, closes idle connections, waits for active
  // requests; returns ctx's error if it ends first. Taken-over connections
  // are not waited for.
  Error Shutdown(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
