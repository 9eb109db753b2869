#pragma once
// The 32 KiB buffers that body copies go through, recycled per thread: a
// proxied request takes one and gives it back when it ends, so a steady flow
// of requests allocates none (a fresh one per request was a large malloc and
// free each time, with the heap consolidation that comes with it).
//
// Thread contract: that of BlockCache (block_cache.hpp): each thread keeps
// at most kKeep free buffers, a buffer given back on any thread joins that
// thread's, and nothing is locked.

#include <cstddef>

namespace platform::http {

class ScratchBuffer {
 public:
  static constexpr std::size_t kSize = 32768;
  // Free buffers kept per thread; bounds what an idle thread holds
  // (512 KiB). Responses finish in bursts as a thread works through its
  // ready connections; with 4 kept, half the requests at 50 connections
  // still allocated one.
  static constexpr int kKeep = 16;

  ScratchBuffer();  // from this thread's cache, else a new one (not zeroed)
  ~ScratchBuffer();
  ScratchBuffer(ScratchBuffer&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ScratchBuffer& operator=(ScratchBuffer&&) = delete;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  char* Data() const { return p_; }
  // Free buffers this thread keeps now (at most kKeep).
  static int KeptOnThisThread();

 private:
  char* p_;
};

}  // namespace platform::http
