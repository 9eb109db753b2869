#include "internal/platform/http/header.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "internal/platform/http/block_cache.hpp"
#include "internal/platform/http/wire.hpp"

namespace platform::http {

namespace {

// Room for a usual head's fields in the first block: grown one field at a
// time, the array was reallocated four times over a head of ten fields.
constexpr std::size_t kFirstFields = 12;
// The first block holds the field array and the bytes of a usual head;
// later ones double.
constexpr std::size_t kFirstBlock = 1024;

// Freed first blocks kept per thread for the next heads: a request passes
// through three heads, and a thread serves many requests at once.
constexpr std::uint32_t kCachedBlocks = 64;
// The first blocks with their bookkeeping of HeadBytes in front.
template <std::size_t HeadBytes>
using FirstBlocks = BlockCache<HeadBytes + kFirstBlock, kCachedBlocks>;

}  // namespace

struct Header::Block {
  Block* older;  // owned
  std::size_t size;
  char* Bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
};

void Header::BlockFree::operator()(Block* b) const noexcept {
  while (b != nullptr) {
    Block* older = b->older;
    const bool first = b->size == kFirstBlock;
    b->~Block();
    if (first) {
      FirstBlocks<sizeof(Block)>::Give(b);
    } else {
      ::operator delete(b);
    }
    b = older;
  }
}

Header::Header(const Header& other) {
  if (other.empty()) {
    return;
  }
  std::size_t bytes = 0;
  for (const auto& f : other) {
    bytes += f.name.size() + f.value.size();
  }
  const std::size_t n = std::max<std::size_t>(other.size(), kFirstFields);
  grow(n * sizeof(Field) + alignof(Field) + bytes);
  reserveFields(n);
  for (const auto& f : other) {
    fields_[size_++] = Field{keep(f.name), keep(f.value)};
  }
}

Header& Header::operator=(const Header& other) {
  if (this != &other) {
    Header copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Header::Header(Header&& other) noexcept
    : fields_(std::exchange(other.fields_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      cap_(std::exchange(other.cap_, 0)),
      blocks_(std::move(other.blocks_)),
      free_(std::exchange(other.free_, nullptr)),
      left_(std::exchange(other.left_, 0)) {}

Header& Header::operator=(Header&& other) noexcept {
  if (this != &other) {
    fields_ = std::exchange(other.fields_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
    blocks_ = std::move(other.blocks_);
    free_ = std::exchange(other.free_, nullptr);
    left_ = std::exchange(other.left_, 0);
  }
  return *this;
}

Header::~Header() = default;

void Header::clear() noexcept {
  fields_ = nullptr;
  size_ = 0;
  cap_ = 0;
  blocks_.reset();
  free_ = nullptr;
  left_ = 0;
}

void Header::grow(std::size_t need) {
  const std::size_t size = blocks_ ? std::max(need, blocks_->size * 2) : std::max(need, kFirstBlock);
  void* raw = size == kFirstBlock ? FirstBlocks<sizeof(Block)>::Take() : ::operator new(sizeof(Block) + size);
  auto* b = new (raw) Block{blocks_.release(), size};
  blocks_.reset(b);
  free_ = b->Bytes();
  left_ = size;
}

void Header::reserveFields(std::size_t n) {
  if (n <= cap_) {
    return;
  }
  const std::size_t cap = std::max({n, std::size_t{cap_} * 2, kFirstFields});
  const std::size_t bytes = cap * sizeof(Field);
  auto pad = [&] {
    return (alignof(Field) - reinterpret_cast<std::uintptr_t>(free_) % alignof(Field)) % alignof(Field);
  };
  if (free_ == nullptr || pad() + bytes > left_) {
    grow(bytes + alignof(Field));
  }
  const std::size_t skip = pad();
  auto* at = reinterpret_cast<Field*>(free_ + skip);
  free_ += skip + bytes;
  left_ -= skip + bytes;
  std::uninitialized_copy_n(fields_, size_, at);
  fields_ = at;
  cap_ = static_cast<std::uint32_t>(cap);
}

std::string_view Header::keep(std::string_view s) {
  if (s.empty()) {
    return {};
  }
  if (s.size() > left_) {
    grow(s.size());
  }
  char* at = free_;
  std::memcpy(at, s.data(), s.size());
  free_ += s.size();
  left_ -= s.size();
  return {at, s.size()};
}

void Header::Add(std::string_view name, std::string_view value) {
  // The array first: on a new header that takes the first block, which
  // then also holds the bytes. Either view may point into this header's
  // own arena, which stays put while it grows.
  reserveFields(std::size_t{size_} + 1);
  fields_[size_] = Field{keep(name), keep(value)};
  ++size_;
}

void Header::Set(std::string_view name, std::string_view value) {
  Field* const last = fields_ + size_;
  Field* first = std::find_if(fields_, last, [&](const Field& f) { return EqualFold(f.name, name); });
  if (first == last) {
    Add(name, value);
    return;
  }
  first->name = keep(name);
  first->value = keep(value);
  Field* rest = std::remove_if(first + 1, last, [&](const Field& f) { return EqualFold(f.name, name); });
  size_ = static_cast<std::uint32_t>(rest - fields_);
}

void Header::Del(std::string_view name) {
  DelIf([&](const Field& f) { return EqualFold(f.name, name); });
}

const std::string_view* Header::Get(std::string_view name) const {
  for (const auto& f : *this) {
    if (EqualFold(f.name, name)) {
      return &f.value;
    }
  }
  return nullptr;
}

bool Header::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& f : *this) {
    if (!EqualFold(f.name, name)) {
      continue;
    }
    bool found = false;
    wire::ForEachListItem(f.value, [&](std::string_view item) { found = found || EqualFold(item, token); });
    if (found) {
      return true;
    }
  }
  return false;
}

}  // namespace platform::http
