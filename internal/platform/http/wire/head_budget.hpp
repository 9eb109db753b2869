#pragma once
// The bytes held in message heads and trailer sections, against one limit
// for the whole process: what the server holds of request heads and
// trailers, what the transport holds of response heads and trailers, and
// their copies on the way through. A head that would take the total past
// the limit is refused (the server answers 503, the transport fails the
// exchange); bytes of a head already taken are never refused, so that an
// exchange under way is not harmed.
//
// Heads are counted past what every exchange holds anyway (a header's first
// block and a connection's usual read buffer): those are bounded by the
// connection cap, and counting them would cost every request.
//
// Thread safety: HeadBudget may be used from any thread. A HeadCharge
// belongs to one holder and is not thread safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace platform::http {

class HeadBudget {
 public:
  explicit HeadBudget(std::size_t limit) : limit_(limit) {}
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;

  // The process's own budget, with DefaultLimit().
  static HeadBudget& Process();
  // Sized for the machine: an eighth of its physical memory, at most 128 MiB.
  static std::size_t DefaultLimit();

  // Takes n bytes unless that would hold more than the limit; false, taking
  // nothing, then.
  bool TryTake(std::size_t n) noexcept;
  // Takes n bytes whatever is held (growth of a head already taken).
  void Take(std::size_t n) noexcept { held_.fetch_add(n, std::memory_order_relaxed); }
  void Give(std::size_t n) noexcept { held_.fetch_sub(n, std::memory_order_relaxed); }

  std::size_t Held() const noexcept { return held_.load(std::memory_order_relaxed); }
  std::size_t Limit() const noexcept { return limit_; }
  // True at most once a second, for the one log line a refusal gets.
  bool ShouldLogRefusal() noexcept;

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::int64_t> lastLog_{INT64_MIN};
};

// The bytes one holder (a header, a read buffer, a serialized head) has
// taken from a budget, given back when it ends. With no budget it counts
// nothing. A copy takes the same bytes again, whatever is held.
class HeadCharge {
 public:
  HeadCharge() = default;
  explicit HeadCharge(HeadBudget* budget) noexcept : budget_(budget) {}
  HeadCharge(const HeadCharge& other) noexcept : budget_(other.budget_) { Resize(other.bytes_); }
  HeadCharge& operator=(const HeadCharge& other) noexcept {
    if (this != &other) {
      Resize(0);
      budget_ = other.budget_;
      Resize(other.bytes_);
    }
    return *this;
  }
  HeadCharge(HeadCharge&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  HeadCharge& operator=(HeadCharge&& other) noexcept {
    if (this != &other) {
      Resize(0);
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~HeadCharge() { Resize(0); }

  HeadBudget* Budget() const noexcept { return budget_; }
  // Gives back what is held and counts against budget from now on.
  void Rebind(HeadBudget* budget) noexcept {
    Resize(0);
    budget_ = budget;
  }
  std::size_t Bytes() const noexcept { return bytes_; }
  // Holds n bytes: growth is refused (false, nothing changed) when the
  // budget cannot take it; shrinking always succeeds.
  bool TryResize(std::size_t n) noexcept {
    if (budget_ != nullptr && n > bytes_) {
      if (!budget_->TryTake(n - bytes_)) {
        return false;
      }
      bytes_ = n;
      return true;
    }
    Resize(n);
    return true;
  }
  // Holds n bytes whatever the budget holds.
  void Resize(std::size_t n) noexcept {
    if (budget_ == nullptr || n == bytes_) {
      return;
    }
    if (n > bytes_) {
      budget_->Take(n - bytes_);
    } else {
      budget_->Give(bytes_ - n);
    }
    bytes_ = n;
  }

 private:
  HeadBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace platform::http
