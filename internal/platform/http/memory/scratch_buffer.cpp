/*
 * Lends out fixed-size buffers from the thread's block cache: construction takes a block, and
 * destruction gives it back unless a move has left p_ null.
 */
#include "internal/platform/http/memory/scratch_buffer.hpp"

#include "internal/platform/http/memory/block_cache.hpp"

namespace platform::http {

namespace {
using Buffers = BlockCache<ScratchBuffer::kSize, ScratchBuffer::kKeep>;
}  // namespace

ScratchBuffer::ScratchBuffer() : p_(static_cast<char*>(Buffers::Take())) {}

ScratchBuffer::~ScratchBuffer() {
  if (p_ != nullptr) {
    Buffers::Give(p_);
  }
}

int ScratchBuffer::KeptOnThisThread() { return static_cast<int>(Buffers::KeptOnThisThread()); }

}  // namespace platform::http
