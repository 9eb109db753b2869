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
  unsigned threads = 0;  // 0: one per CPU the process may run on
  // A socket that already listens (handed over by a service manager) to
  // serve on instead of opening addr; -1 for none. The server never closes
  // it: Shutdown only stops accepting, so connections that arrive later wait
  // in its queue for whoever takes the socket next. Connections this server
  // accepted before Shutdown are served their first request, however late
  // it comes (within the header time-out), instead of being closed as idle.
  int listenFd = -1;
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
