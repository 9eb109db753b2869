#include "internal/platform/http/memory/block_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <type_traits>

namespace platform::http {
namespace {

// Each test uses a block size and bound of its own, and fresh threads, so
// that no other user of the same cache has left blocks on its lists.

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "nothing is kept under AddressSanitizer"
#else
#define SKIP_UNDER_ASAN() (void)0
#endif

// A block freed on another thread joins that thread's list, not the one
// it was taken on, and that thread takes it next.
TEST(BlockCache, BlockJoinsTheListOfTheThreadThatFreesIt) {
  SKIP_UNDER_ASAN();
  using Blocks = BlockCache<40, 4>;
  void* block = nullptr;
  std::thread([&] {
    block = Blocks::Take();
    EXPECT_EQ(Blocks::KeptOnThisThread(), 0U);
  }).join();
  std::thread([&] {
    Blocks::Give(block);
    EXPECT_EQ(Blocks::KeptOnThisThread(), 1U);
    void* again = Blocks::Take();
    EXPECT_EQ(Blocks::KeptOnThisThread(), 0U) << "the kept block was not taken";
    Blocks::Give(again);
  }).join();
}

// Past its bound a thread's list takes no more: the rest go to the heap.
TEST(BlockCache, ThreadKeepsAtMostItsBound) {
  SKIP_UNDER_ASAN();
  using Blocks = BlockCache<48, 3>;
  std::thread([] {
    void* taken[5];
    for (auto& p : taken) {
      p = Blocks::Take();
    }
    for (std::uint32_t i = 0; i < 5; ++i) {
      Blocks::Give(taken[i]);
      EXPECT_EQ(Blocks::KeptOnThisThread(), std::min<std::uint32_t>(i + 1, 3));
    }
  }).join();
}

struct Recycled : RecycledPerThread<Recycled, 2> {
  char payload[56];
};
struct Larger : Recycled {
  char more[64];
};

// `new` and `delete` of a class that derives from RecycledPerThread use
// its blocks, and a derived class of another size the heap; likewise for
// BlockAllocator's single objects and arrays.
TEST(BlockCache, RecycledClassesAndTheAllocatorUseTheirSizesBlocks) {
  SKIP_UNDER_ASAN();
  std::thread([] {
    using Own = BlockCache<sizeof(Recycled), 2>;
    auto* r = new Recycled;
    delete r;
    EXPECT_EQ(Own::KeptOnThisThread(), 1U);
    auto* again = new Recycled;
    EXPECT_EQ(Own::KeptOnThisThread(), 0U) << "the kept block was not taken";

    Recycled* larger = new Larger;
    delete static_cast<Larger*>(larger);
    EXPECT_EQ(Own::KeptOnThisThread(), 0U) << "a block of another size joined the list";
    delete again;

    // One object from the allocator is a block of its size; arrays come
    // from the heap. A type smaller than a pointer gets pointer-sized
    // blocks (a free block holds the link to the next).
    struct Shared {
      char payload[24];
    };
    using Alloc = BlockAllocator<Shared, 2>;
    Alloc alloc;
    Shared* one = alloc.allocate(1);
    Shared* three = alloc.allocate(3);
    alloc.deallocate(three, 3);
    EXPECT_EQ(Alloc::Blocks::KeptOnThisThread(), 0U) << "an array joined the list";
    alloc.deallocate(one, 1);
    EXPECT_EQ(Alloc::Blocks::KeptOnThisThread(), 1U);
    static_assert(std::is_same_v<BlockAllocator<char, 2>::Blocks, BlockCache<sizeof(void*), 2>>);
  }).join();
}

}  // namespace
}  // namespace platform::http
