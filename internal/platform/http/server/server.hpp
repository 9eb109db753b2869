#pragma once
// The HTTP/1.1 server: one listening address, one handler, keep-alive,
// header read and idle time-outs, a head size limit, graceful shutdown.
//
// Threading: Serve starts worker threads (one io_context each) and returns.
// Shutdown is awaited on the caller's own event loop (a single-threaded
// executor or a strand), not on the server's; the destructor gives up what
// is still running and joins the workers.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/server/server_settings.hpp"

namespace platform::http {

// What Serve returns once Shutdown has begun.
inline const Error ErrServerClosed = Error::New("http: Server closed");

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
  // A cap made from the descriptor limit leaves one descriptor per client
  // connection for its upstream connection, and keeps some back for the
  // listener and for upstream connections kept idle: this many of those
  // (ServerSettings::idleUpstreams, or fewer under a small limit). Idle
  // upstream connections past it would take descriptors the cap counted on
  // for accepts and dials. SIZE_MAX when the cap was set.
  std::size_t IdleUpstreamRoom() const;
  // The most bytes one connection has held in its buffers so far.
  std::size_t PeakConnectionBytes() const;
  // Starts serving on the worker threads and returns: success, the listen
  // error (it listens first if needed), or ErrServerClosed after Shutdown.
  Error Serve();
  // Resumes tunnels a previous process handed on: each pair of connected
  // TCP sockets is copied both ways as any tunnel, and the server owns the
  // descriptors from here on. Each takes a place under the connection cap;
  // pairs beyond it, or after Shutdown began, are closed. Call before
  // Serve, which starts them; a pair one of whose descriptors cannot be
  // made a socket then is closed instead, and gives its place back. Returns
  // how many were resumed (those included).
  std::size_t ResumeTunnels(std::span<const std::array<int, 2>> pairs);
  // Stops accepting at once, closes idle connections and waits for active
  // requests. When the timeout passes first (or the awaiting operation is
  // cancelled), the requests still running are given up and the result is
  // ErrDeadlineExceeded (ErrCanceled). Taken-over connections are not waited
  // for, except that a tunnel store makes it hand tunnels on first (see
  // ServerSettings::tunnelStore); tunnels that could not finish by the
  // deadline are closed and do not fail the shutdown.
  Task<Error> Shutdown(std::chrono::steady_clock::duration timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The port of a listening address (ServerSettings::addr) must be decimal, 0
// to 65535 (0: any free port): the resolver would also take a service name,
// and would wrap a larger number (65537 to port 1). Listen refuses such an
// address with this error; a command checks it before it does anything
// else. An address without a port is Listen's to refuse.
Error CheckListenPort(std::string_view addr);

}  // namespace platform::http
