#pragma once
// Fixed-size memory blocks recycled per thread. What a proxied request
// allocates and frees again each time (the first block of each head, the
// body copy buffer, the transport's exchange and response) comes from the
// thread's own free list instead of the heap.
//
// Thread contract: each thread keeps its own list of at most Keep free
// blocks of each size, so a burst leaves at most that many behind; more go
// back to the heap at once. A block may be freed on any thread and joins
// that thread's list. Nothing is locked. Under AddressSanitizer every block
// goes back to the heap, where a use after free is caught.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace platform::http {

template <std::size_t Size, std::uint32_t Keep>
class BlockCache {
  static_assert(Size >= sizeof(void*));

 public:
  static void* Take() {
    if (Free* b = threadList.top) {
      threadList.top = b->next;
      --threadList.count;
      return b;
    }
    return ::operator new(Size);
  }

  static void Give(void* p) noexcept {
    if (!kEnabled || threadList.closed || threadList.count >= Keep) {
      ::operator delete(p);
      return;
    }
    (void)&threadReaper;  // its first use in a thread registers its clean-up
    threadList.top = new (p) Free{threadList.top};
    ++threadList.count;
  }

  // Free blocks this thread keeps now.
  static std::uint32_t KeptOnThisThread() noexcept { return threadList.count; }

 private:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kEnabled = false;
#else
  static constexpr bool kEnabled = true;
#endif

  struct Free {
    Free* next;
  };
  // Trivially destructible, so it stays usable until the thread ends; the
  // reaper gives the blocks back when the thread's other thread_local
  // objects go, and after that freed blocks go straight to the heap.
  struct List {
    Free* top = nullptr;
    std::uint32_t count = 0;
    bool closed = false;
  };
  struct Reaper {
    Reaper() = default;
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    ~Reaper() {
      threadList.closed = true;
      while (Free* b = threadList.top) {
        threadList.top = b->next;
        ::operator delete(b);
      }
      threadList.count = 0;
    }
  };
  static inline constinit thread_local List threadList{};
  static inline thread_local Reaper threadReaper;
};

// A base that makes `new T` and `delete` take T's blocks (T derives from
// RecycledPerThread<T, Keep>); objects of other sizes, such as a further
// derived class, come from the heap.
template <class T, std::uint32_t Keep>
struct RecycledPerThread {
  static void* operator new(std::size_t n) {
    return n == sizeof(T) ? BlockCache<sizeof(T), Keep>::Take() : ::operator new(n);
  }
  static void operator delete(void* p, std::size_t n) noexcept {
    if (n == sizeof(T)) {
      BlockCache<sizeof(T), Keep>::Give(p);
    } else {
      ::operator delete(p);
    }
  }
};

// An allocator of single objects from the thread's blocks of their size (for
// std::allocate_shared); arrays come from the heap.
template <class T, std::uint32_t Keep>
struct BlockAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using Blocks = BlockCache<sizeof(T) < sizeof(void*) ? sizeof(void*) : sizeof(T), Keep>;

  BlockAllocator() = default;
  template <class U>
  explicit BlockAllocator(const BlockAllocator<U, Keep>& /*other*/) noexcept {}
  template <class U>
  struct rebind {  // NOLINT(readability-identifier-naming): the allocator interface
    using other = BlockAllocator<U, Keep>;
  };

  T* allocate(std::size_t n) {  // NOLINT(readability-identifier-naming)
    return n == 1 ? static_cast<T*>(Blocks::Take()) : std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {  // NOLINT(readability-identifier-naming)
    if (n == 1) {
      Blocks::Give(p);
    } else {
      std::allocator<T>{}.deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const BlockAllocator<U, Keep>& /*other*/) const noexcept {
    return true;
  }
};

}  // namespace platform::http
