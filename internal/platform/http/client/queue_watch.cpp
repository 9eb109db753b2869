#include "internal/platform/http/client/queue_watch.hpp"

#include <algorithm>

#include "internal/platform/http/client/transport_pool.hpp"

namespace platform::http::detail {

namespace {

std::int64_t steadyMs(QueueWatch::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

QueueWatch::Clock::time_point QueueWatch::Watch(const std::shared_ptr<UpConn>& conn,
                                                std::chrono::milliseconds wait) {
  conn->madeAt = Clock::now();
  unansweredSince();
  if (fresh_.size() >= clearAt_) {
    std::erase_if(fresh_, [](const std::weak_ptr<UpConn>& w) {
      const auto c = w.lock();
      return !c || c->answered;
    });
    clearAt_ = 2 * fresh_.size() + 16;
  }
  fresh_.push_back(conn);
  return conn->madeAt + wait;
}

std::optional<QueueWatch::Clock::time_point> QueueWatch::unansweredSince() {
  while (!fresh_.empty()) {
    const auto conn = fresh_.front().lock();
    if (conn && !conn->answered) {
      return conn->madeAt;
    }
    fresh_.pop_front();  // answered, or gone
  }
  return std::nullopt;
}

QueueWatch::Finding QueueWatch::Find(Shared& shared, std::chrono::milliseconds wait, bool holdsIdle,
                                     Clock::time_point now) {
  const auto since = unansweredSince();
  if (!since || now - *since < wait) {
    return Finding::kNone;
  }
  // Nothing of ours that it served waits idle: nothing given up would let
  // the connection in. The upstream is slow with every connection.
  if (!holdsIdle) {
    return Finding::kNone;
  }
  // It still takes new connections in: saturated, not waiting for us.
  const auto ms = steadyMs(now);
  if (ms - shared.firstAnswerMs.load(std::memory_order_relaxed) < wait.count()) {
    return Finding::kNone;
  }
  const auto before = shared.queuedSeenMs.exchange(ms, std::memory_order_relaxed);
  return ms - before >= wait.count() ? Finding::kNews : Finding::kQueued;
}

std::optional<QueueWatch::Clock::time_point> QueueWatch::NextLook(const Shared& shared,
                                                                  std::chrono::milliseconds wait,
                                                                  Clock::time_point now) {
  const auto since = unansweredSince();
  if (!since) {
    return std::nullopt;
  }
  // Once the connection has waited long enough, when the last first answer
  // is that old too; past both, again before a finding is forgotten.
  auto due = *since + wait;
  const auto sinceFirst =
      std::chrono::milliseconds(steadyMs(now) - shared.firstAnswerMs.load(std::memory_order_relaxed));
  if (sinceFirst < wait) {
    due = std::max(due, now + (wait - sinceFirst));
  }
  return due > now ? due : now + wait / 2;
}

void QueueWatch::FirstAnswer(Shared& shared, Clock::time_point now) {
  // Stored once a millisecond at most: the line is shared by every loop.
  const auto ms = steadyMs(now);
  if (shared.firstAnswerMs.load(std::memory_order_relaxed) < ms) {
    shared.firstAnswerMs.store(ms, std::memory_order_relaxed);
  }
}

bool QueueWatch::QueuedRecently(const Shared& shared, std::chrono::milliseconds wait, Clock::time_point now) {
  return steadyMs(now) - shared.queuedSeenMs.load(std::memory_order_relaxed) < wait.count();
}

}  // namespace platform::http::detail
