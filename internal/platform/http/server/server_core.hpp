#pragma once
// Private to the server: the state a server shares with its connections
// (the registry of live connections for a graceful shutdown, the parked and
// taken-over counts, the connection cap's slots and the burst watch), and a
// client socket's place under the cap. Below the connection, the parked
// list and the tunnels, which all hold it.
//
// Thread safety: ServerCore's members marked so are used under its mutex,
// from any thread; the atomics from any thread; the rest is set before the
// server starts. A slot belongs to one socket's holder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/server/server_settings.hpp"
#include "internal/platform/http/wire/head_budget.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

class ServerConn;
class Tunnel;

// Registry of live (not taken-over) connections, for graceful shutdown, and
// the count of client sockets held, for the connection cap.
struct ServerCore {
  ServerSettings settings;
  // settings.headBudget, or the process's own.
  HeadBudget* budget = nullptr;
  Handler* handler = nullptr;
  std::atomic<bool> closing{false};

  std::mutex mu;
  std::unordered_map<std::uint64_t, std::weak_ptr<ServerConn>> conns;
  std::uint64_t nextId = 1;
  // Parked connections (see ParkedConns), which are not in conns.
  std::size_t parked = 0;
  // Accept loops still running. A loop registers what it accepts before it
  // goes on, so the server has no work left only when all are none; a
  // connection accepted as closing begins is never dropped unserved.
  int acceptLoops = 0;
  // Taken-over client sockets still open (tunnels, mostly).
  std::size_t takenOver = 0;
  // No request is left to serve (under mu).
  bool Served() const { return conns.empty() && parked == 0 && acceptLoops == 0; }
  // Nothing is left to wait for (under mu): with a tunnel store, the
  // taken-over sockets too are waited for, until each is handed on or closed.
  bool Done() const { return Served() && (settings.tunnelStore == nullptr || takenOver == 0); }
  void AcceptLoopEnded();
  // The most connections open at once since the last call of onBurstEnd.
  std::size_t peak = 0;
  // Called (under mu, from any thread) when a burst of at least
  // kBurstConnections has fallen to a quarter of its peak.
  static constexpr std::size_t kBurstConnections = 256;
  std::function<void()> onBurstEnd;
  // Called (under mu, from any thread) each time the server becomes Done.
  std::function<void()> onEmpty;

  // Client sockets open, taken-over ones included (each holds a slot).
  std::atomic<std::size_t> sockets{0};
  // Called (under mu, from any thread) when a slot is given back while the
  // listener waits at the cap.
  std::function<void()> onSlotFree;
  std::atomic<bool> atCap{false};
  void ReleaseSlot();

  // The most bytes any one connection held in its buffers (read buffer,
  // response head and unflushed body, request trailer), for tests and
  // diagnostics.
  std::atomic<std::size_t> peakConnBytes{0};
  void NoteConnBytes(std::size_t n);

  std::uint64_t Track(const std::shared_ptr<ServerConn>& c);
  void Untrack(std::uint64_t id);
  // A tracked connection parks: it leaves conns and counts as parked, in
  // one step, so that the server is never seen without work meanwhile.
  void Park(std::uint64_t id);
  // A parked connection is served again, as c (its id is returned).
  std::uint64_t Unpark(const std::shared_ptr<ServerConn>& c);
  // A parked connection ends.
  void ParkedEnded();
  // A tracked connection (id 0: none) is taken over, in one step, so that
  // the server is never seen without work meanwhile.
  void TakeOver(std::uint64_t id);
  // A taken-over socket closes or is handed on.
  void TakenOverEnded();

  // The tunnels running, which a shutdown hands on (tunnel.cpp).
  std::unordered_map<std::uint64_t, std::weak_ptr<Tunnel>> tunnels;
  std::uint64_t AddTunnel(const std::shared_ptr<Tunnel>& t);
  void RemoveTunnel(std::uint64_t id);
  // Posts HandOver (Close) to every tunnel's executor.
  void HandOverTunnels();
  void CloseTunnels();
  // Posts fn(conn) to every tracked connection's executor.
  template <class Fn>
  void ForEach(Fn fn);

 private:
  std::uint64_t tracked(const std::shared_ptr<ServerConn>& c);  // under mu: c enters conns
  void shrunk();                                                // under mu: conns or parked became smaller
};

// One client socket's place under the connection cap; given back when the
// socket closes, also after the connection was taken over. It moves with
// the socket (to a parked connection and back); a moved-from slot holds
// nothing.
class ConnSlot {
 public:
  explicit ConnSlot(ServerCore& core) : core_(&core) {}
  ConnSlot(ConnSlot&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  ConnSlot& operator=(ConnSlot&&) = delete;
  ~ConnSlot() {
    if (core_ != nullptr) {
      core_->ReleaseSlot();
    }
  }

 private:
  ServerCore* core_;
};

// A taken-over client socket's place under the cap and in the count of
// taken-over sockets; given back when the socket closes or is handed on.
class TakenOverSlot {
 public:
  TakenOverSlot(ServerCore& core, ConnSlot slot) : core_(core), slot_(std::move(slot)) {}
  TakenOverSlot(const TakenOverSlot&) = delete;
  TakenOverSlot& operator=(const TakenOverSlot&) = delete;
  ~TakenOverSlot() { core_.TakenOverEnded(); }

 private:
  ServerCore& core_;
  ConnSlot slot_;
};

template <class Fn>
void ServerCore::ForEach(Fn fn) {
  std::lock_guard lock(mu);
  for (auto& [id, weak] : conns) {
    if (auto c = weak.lock()) {
      fn(std::move(c));
    }
  }
}

}  // namespace platform::http::detail
