#pragma once
// What a Server is told at start: its address, time-outs, limits, threads,
// and where a graceful shutdown hands its tunnels on to. A leaf, so that the
// connection and the parked list read the settings without the server.
//
// Thread safety: plain values, copied into the server before it starts;
// a TunnelStore is called from the server's threads, several at once.

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/platform/http/wire/head_budget.hpp"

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
  // the descriptor limit leaves room for with one upstream descriptor each,
  // besides the listener's and idleUpstreams (or, under a small limit, half
  // of what it leaves for all of these).
  std::size_t maxConnections = 0;
  // Descriptors a cap made from the descriptor limit keeps back for
  // upstream connections kept idle: those of a transport's maxIdleTotal.
  std::size_t idleUpstreams = 63;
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

}  // namespace platform::http
