#pragma once
// The watch a pool keeps on the new connections it makes to one upstream,
// to find an upstream that keeps them waiting in its listen queue.
//
// An upstream that serves only so many connections at a time leaves the
// others in its listen queue until a connection it serves closes; while the
// pools keep the connections it served idle for later, the requests queued
// behind them wait. Such a queue is found when a new connection has gone
// unanswered for queuedAnswerTime while connections to the same upstream sit
// idle in the pools, and no new connection to it got its first answer in
// that time: the upstream takes nobody new in until one it serves is given
// up. Two kinds of slow upstream look alike at first and are told apart so:
// a busy one, late on every answer, leaves nothing of ours idle while the
// first answers wait; a saturated one, prompt with the connections it
// serves, goes on taking new ones in, slowly, and their first answers keep
// coming. Giving up connections to either would only make the load dial
// again, each new connection as slow to answer.
//
// Thread safety: a QueueWatch belongs to one pool and is used from that
// pool's thread only. What the pools of a Transport share about one
// upstream (Shared, in its PortState) is atomics; the static members may be
// called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace platform::http::detail {

struct UpConn;

class QueueWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // What the pools of a Transport know of one upstream's queue. Times are
  // the steady clock's, in ms.
  struct Shared {
    static constexpr std::int64_t kLongAgo = INT64_MIN / 2;
    std::atomic<std::int64_t> firstAnswerMs{kLongAgo};  // a new connection's first answer came, last
    std::atomic<std::int64_t> queuedSeenMs{kLongAgo};   // a pool found a connection queued, last
  };

  enum class Finding : std::uint8_t {
    kNone,    // no watched connection waits in the upstream's queue
    kQueued,  // one does, and a pool found so within the last wait
    kNews,    // one does, and no pool found so within the last wait: the others may not know
  };

  // conn was just made for a request: watched until it is answered or gone.
  // Returns when it will have waited for wait.
  Clock::time_point Watch(const std::shared_ptr<UpConn>& conn, std::chrono::milliseconds wait);
  // Whether a watched connection waits in the upstream's queue now, where
  // holdsIdle tells whether the pools keep connections to it idle.
  Finding Find(Shared& shared, std::chrono::milliseconds wait, bool holdsIdle, Clock::time_point now);
  // When Find may find otherwise than now; nullopt while no watched
  // connection waits for its answer.
  std::optional<Clock::time_point> NextLook(const Shared& shared, std::chrono::milliseconds wait,
                                            Clock::time_point now);
  // The connections watched, answered ones not yet forgotten included.
  std::size_t Watched() const { return fresh_.size(); }

  // A new connection to the upstream got its first response bytes.
  static void FirstAnswer(Shared& shared, Clock::time_point now);
  // Whether a pool found the upstream queued within the last wait.
  static bool QueuedRecently(const Shared& shared, std::chrono::milliseconds wait, Clock::time_point now);

 private:
  // When the oldest watched connection still unanswered was made; nullopt
  // when none is. Forgets the answered ones before it.
  std::optional<Clock::time_point> unansweredSince();
  // Connections made for requests and perhaps not answered yet, oldest
  // first. Those answered or gone leave from the front as they are seen,
  // and from anywhere when the list has doubled since it was last cleared
  // so: one that stays unanswered keeps no others here.
  std::deque<std::weak_ptr<UpConn>> fresh_;
  std::size_t clearAt_ = 16;
};

}  // namespace platform::http::detail
