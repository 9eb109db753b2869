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

namespace platform::http {

// Where a graceful shutdown hands the open tunnels on to: a service
// manager's descriptor store, from which the next process takes them over.
class TunnelStore {
 public:
  virtual ~TunnelStore() = default;
  // Keeps copies of a tunnel's two connected sockets for the next process,
  // or refuses. Either way the caller then closes its own descriptors: a
  // refused tunnel ends there. Called from the server's threads, several at
  // once.
  virtual void Keep(int a, int b) = 0;
};

// What Serve returns once Shutdown has begun.
inline const Error ErrServerClosed = Error::New("http: Server closed");

struct ServerSettings {
  std::string addr = ":8080";  // host:port; empty host: all addresses; "" alone: port 80
  std::chrono::milliseconds readHeaderTimeout{10'000};
  std::chrono::milliseconds idleTimeout{60'000};
  std::size_t maxHeaderBytes = 1 << 20;
  // What request heads and trailers being received and held may take, with
  // whatever else counts against the same budget (the transport's response
  // heads, say); a head past it gets 503 and the connection closes.
  // nullptr: the process's own (HeadBudget::Process()). Not owned.
  HeadBudget* headBudget = nullptr;
  // No byte of a request body read, or of a response write the client keeps
  // waiting, moved for this long: the exchange ends and the connection closes.
  std::chrono::milliseconds progressTimeout{60'000};
  // Client connections open at once, taken-over ones included. 0: as many as
  // the descriptor limit leaves room for with one upstream descriptor each.
  std::size_t maxConnections = 0;
  unsigned threads = 0;  // 0: one per CPU the process may run on
  // A socket that already listens (handed over by a service manager) to
  // serve on instead of opening addr; -1 for none. The server never closes
  // it: Shutdown only stops accepting, so connections that arrive later wait
  // in its queue for whoever takes the socket next. Connections this server
  // accepted before Shutdown are served their first request, however late
  // it comes (within the header time-out), instead of being closed as idle.
  int listenFd = -1;
  // When set, Shutdown first stops every tunnel (ResponseWriter::Tunnel):
  // it reads neither side any more, writes out what it read, and hands its
  // two sockets to the store; Shutdown waits for that as for requests.
  // Without it tunnels are not waited for, and end with the process.
  TunnelStore* tunnelStore = nullptr;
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
  // Starts serving on the worker threads and returns: success, the listen
  // error (it listens first if needed), or ErrServerClosed after Shutdown.
  Error Serve();
  // Resumes tunnels a previous process handed on: each pair of connected
  // TCP sockets is copied both ways as any tunnel, and the server owns the
  // descriptors from here on. Each takes a place under the connection cap;
  // pairs beyond it, or after Shutdown began, are closed. Call before
  // Serve, which starts them. Returns how many were resumed.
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
