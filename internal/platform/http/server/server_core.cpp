#include "internal/platform/http/server/server_core.hpp"

#include <algorithm>
#include <mutex>

namespace platform::http::detail {

std::uint64_t ServerCore::Track(const std::shared_ptr<ServerConn>& c) {
  std::lock_guard lock(mu);
  return tracked(c);
}

std::uint64_t ServerCore::tracked(const std::shared_ptr<ServerConn>& c) {
  auto id = nextId++;
  conns.emplace(id, c);
  peak = std::max(peak, conns.size());
  return id;
}

void ServerCore::Untrack(std::uint64_t id) {
  std::lock_guard lock(mu);
  if (conns.erase(id) == 0) {
    return;
  }
  shrunk();
}

void ServerCore::Park(std::uint64_t id) {
  std::lock_guard lock(mu);
  conns.erase(id);
  ++parked;
  shrunk();
}

std::uint64_t ServerCore::Unpark(const std::shared_ptr<ServerConn>& c) {
  std::lock_guard lock(mu);
  --parked;
  return tracked(c);
}

void ServerCore::ParkedEnded() {
  std::lock_guard lock(mu);
  --parked;
  shrunk();
}

void ServerCore::TakeOver(std::uint64_t id) {
  std::lock_guard lock(mu);
  ++takenOver;
  if (id != 0 && conns.erase(id) != 0) {
    shrunk();
  }
}

void ServerCore::TakenOverEnded() {
  std::lock_guard lock(mu);
  --takenOver;
  shrunk();
}

void ServerCore::shrunk() {
  if (Done() && onEmpty) {
    onEmpty();
  }
  // A burst is over when the connections being served have fallen to a
  // quarter, also when the rest parked: parking is what frees their memory.
  if (peak >= kBurstConnections && conns.size() <= peak / 4) {
    peak = conns.size();
    if (onBurstEnd) {
      onBurstEnd();
    }
  }
}

void ServerCore::AcceptLoopEnded() {
  std::lock_guard lock(mu);
  --acceptLoops;
  if (Done() && onEmpty) {
    onEmpty();
  }
}

void ServerCore::ReleaseSlot() {
  sockets.fetch_sub(1);
  if (atCap.exchange(false)) {
    // Under the lock: the server clears the callback under it when it goes,
    // while a connection may still be giving its slot back.
    std::lock_guard lock(mu);
    if (onSlotFree) {
      onSlotFree();
    }
  }
}

void ServerCore::NoteConnBytes(std::size_t n) {
  auto seen = peakConnBytes.load(std::memory_order_relaxed);
  while (n > seen && !peakConnBytes.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

}  // namespace platform::http::detail
