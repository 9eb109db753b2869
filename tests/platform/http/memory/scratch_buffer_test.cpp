#include "internal/platform/http/memory/scratch_buffer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace platform::http {
namespace {

// A burst of more buffers than the cache keeps: the next burst reuses the
// kept ones, and what the thread holds once all are back stays at the bound.
TEST(ScratchBuffer, ThreadKeepsAtMostItsBoundAndReusesThem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "nothing is kept under AddressSanitizer";
#endif
  std::thread([] {
    constexpr int kBurst = ScratchBuffer::kKeep + 8;
    std::set<char*> first;
    {
      std::vector<ScratchBuffer> held(kBurst);
      for (auto& b : held) {
        first.insert(b.Data());
      }
      ASSERT_EQ(first.size(), static_cast<std::size_t>(kBurst));
      EXPECT_EQ(ScratchBuffer::KeptOnThisThread(), 0);
    }
    EXPECT_EQ(ScratchBuffer::KeptOnThisThread(), ScratchBuffer::kKeep);

    std::vector<ScratchBuffer> again;
    for (int i = 0; i < ScratchBuffer::kKeep; ++i) {
      again.emplace_back();
      EXPECT_TRUE(first.contains(again.back().Data())) << "buffer " << i << " was not a kept one";
    }
    EXPECT_EQ(ScratchBuffer::KeptOnThisThread(), 0);
    again.emplace_back();  // the cache is empty: a new one
    again.clear();
    EXPECT_EQ(ScratchBuffer::KeptOnThisThread(), ScratchBuffer::kKeep);
  }).join();
}

}  // namespace
}  // namespace platform::http
