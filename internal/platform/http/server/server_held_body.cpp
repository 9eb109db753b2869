// Response body bytes held back before the head, in blocks recycled per
// thread.
#include "internal/platform/http/server/server_held_body.hpp"

#include <cstring>
#include <vector>

namespace platform::http::detail {

namespace {

struct BlockPool {
  std::vector<char*> free;
  ~BlockPool() {
    for (char* b : free) {
      delete[] b;
    }
  }
};
thread_local BlockPool pool;
constexpr std::size_t kPoolKeep = 64;

char* takeBlock() {
  if (pool.free.empty()) {
    return new char[HeldBody::kSize];
  }
  char* b = pool.free.back();
  pool.free.pop_back();
  return b;
}

void giveBlock(char* b) {
  // Up to 64 blocks, 256 KiB, stay with a thread; a burst beyond that goes back to the heap.
  if (pool.free.size() < kPoolKeep) {
    pool.free.push_back(b);
  } else {
    delete[] b;
  }
}

}  // namespace

void HeldBody::Keep(std::span<const char> data) {
  if (block_ == nullptr) {
    block_ = takeBlock();
  }
  // Nothing is checked here: the caller asks Fits first. With 4000 bytes held, 96 more fit and 97
  // do not.
  std::memcpy(block_ + len_, data.data(), data.size());
  len_ += data.size();
}

void HeldBody::Release() {
  if (block_ != nullptr) {
    giveBlock(block_);
    block_ = nullptr;
  }
  // Count raises len_ without taking a block, so it is reset even when there is none.
  len_ = 0;
}

}  // namespace platform::http::detail
