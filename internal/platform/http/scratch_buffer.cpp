/*
 * Hands out kSize-byte buffers, reusing the one last returned on the current thread before
 * allocating another.
 */
#include "internal/platform/http/scratch_buffer.hpp"

#include <array>
#include <memory>

namespace platform::http {

namespace {

struct Cache {
  std::array<char*, ScratchBuffer::kKeep> free{};
  int n = 0;
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache() {
    while (n > 0) {
      delete[] free[--n];
    }
  }
};

thread_local Cache cache;

}  // namespace

// The bytes are not cleared: a reused buffer still holds what its last user wrote.
ScratchBuffer::ScratchBuffer()
    : p_(cache.n > 0 ? cache.free[--cache.n] : std::make_unique_for_overwrite<char[]>(kSize).release()) {}

int ScratchBuffer::KeptOnThisThread() { return cache.n; }

ScratchBuffer::~ScratchBuffer() {
  // A null put in the cache would later be handed out as a buffer.
  if (p_ == nullptr) {
    return;
  }
  if (cache.n < kKeep) {
    cache.free[cache.n++] = p_;
  } else {
    delete[] p_;
  }
}

}  // namespace platform::http
