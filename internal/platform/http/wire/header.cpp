#include "internal/platform/http/wire/header.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "internal/platform/http/memory/block_cache.hpp"
#include "internal/platform/http/wire/token.hpp"

namespace platform::http {

namespace {

// Room for a usual head's fields in the first block: grown one field at a
// time, the array was reallocated four times over a head of ten fields.
constexpr std::size_t kFirstFields = 12;
// The first block holds the field array and the bytes of a usual head;
// later ones double up to kMaxBlock, past which a block is as large as the
// bytes it is taken for need, so that a large header wastes little.
constexpr std::size_t kFirstBlock = 1024;
constexpr std::size_t kMaxBlock = 64 * 1024;
// Fields a received head gets room for past its own: the few a proxy adds.
constexpr std::size_t kAddedFields = 8;

// Freed first blocks kept per thread for the next heads: a request passes
// through three heads, and a thread serves many requests at once.
constexpr std::uint32_t kCachedBlocks = 64;
// The first blocks with their bookkeeping of HeadBytes in front.
template <std::size_t HeadBytes>
using FirstBlocks = BlockCache<HeadBytes + kFirstBlock, kCachedBlocks>;

// Whether s lies within [from, from + size). Inline: every received field
// asks it twice.
inline bool within(std::string_view s, const char* from, std::size_t size) {
  // Below from, the difference wraps to a value past any size.
  const auto at = reinterpret_cast<std::uintptr_t>(s.data()) - reinterpret_cast<std::uintptr_t>(from);
  return at <= size && s.size() <= size - at;
}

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

Header::Header(const Header& other) : charge_(other.charge_.Budget()) {
  if (other.empty()) {
    return;
  }
  std::size_t bytes = 0;
  for (const auto& f : other) {
    bytes += f.name.size() + f.value.size();
  }
  const std::size_t n = other.size();
  grow((n <= kFirstFields ? kFirstFields * sizeof(Field) + alignof(Field) : 0) + bytes, true);
  reserveFields(n, true);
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
      ownFields_(std::move(other.ownFields_)),
      blocks_(std::move(other.blocks_)),
      free_(std::exchange(other.free_, nullptr)),
      left_(std::exchange(other.left_, 0)),
      received_(std::exchange(other.received_, {})),
      charge_(std::move(other.charge_)) {}

Header& Header::operator=(Header&& other) noexcept {
  if (this != &other) {
    fields_ = std::exchange(other.fields_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
    ownFields_ = std::move(other.ownFields_);
    blocks_ = std::move(other.blocks_);
    free_ = std::exchange(other.free_, nullptr);
    left_ = std::exchange(other.left_, 0);
    received_ = std::exchange(other.received_, {});
    charge_ = std::move(other.charge_);
  }
  return *this;
}

Header::~Header() = default;

void Header::clear() noexcept {
  fields_ = nullptr;
  size_ = 0;
  cap_ = 0;
  ownFields_.reset();
  blocks_.reset();
  free_ = nullptr;
  left_ = 0;
  received_ = {};
  charge_.Resize(0);
}

void Header::CountAgainst(HeadBudget* budget) noexcept {
  clear();
  charge_.Rebind(budget);
}

bool Header::take(std::size_t n, bool force) noexcept {
  if (force) {
    charge_.Resize(charge_.Bytes() + n);
    return true;
  }
  return charge_.TryResize(charge_.Bytes() + n);
}

bool Header::grow(std::size_t need, bool force) {
  // A header's first block is a cached one, or, for more bytes, one of
  // just their size (a received head's).
  std::size_t size = std::max(need, kFirstBlock);
  if (blocks_) {
    size = std::max(need, std::min(std::max(blocks_->size, kFirstBlock) * 2, kMaxBlock));
  }
  if (size != kFirstBlock && !take(size, force)) {
    return false;
  }
  void* raw = size == kFirstBlock ? FirstBlocks<sizeof(Block)>::Take() : ::operator new(sizeof(Block) + size);
  auto* b = new (raw) Block{blocks_.release(), size};
  blocks_.reset(b);
  free_ = b->Bytes();
  left_ = size;
  return true;
}

bool Header::reserveFields(std::size_t n, bool force) {
  if (n <= cap_) {
    return true;
  }
  if (n <= kFirstFields) {
    // The first array, in the arena.
    const std::size_t bytes = kFirstFields * sizeof(Field);
    auto pad = [&] {
      return (alignof(Field) - reinterpret_cast<std::uintptr_t>(free_) % alignof(Field)) % alignof(Field);
    };
    if (free_ == nullptr || pad() + bytes > left_) {
      if (!grow(bytes + alignof(Field), force)) {
        return false;
      }
    }
    const std::size_t skip = pad();
    auto* at = reinterpret_cast<Field*>(free_ + skip);
    free_ += skip + bytes;
    left_ -= skip + bytes;
    std::uninitialized_copy_n(fields_, size_, at);
    fields_ = at;
    cap_ = static_cast<std::uint32_t>(kFirstFields);
    return true;
  }
  // An array of its own, grown by half: the old one is given back.
  const std::size_t cap = std::max(n, std::size_t{cap_} + cap_ / 2);
  const std::size_t old = ownFields_ ? std::size_t{cap_} * sizeof(Field) : 0;
  if (!take(cap * sizeof(Field), force)) {
    return false;
  }
  auto array = std::make_unique_for_overwrite<Field[]>(cap);
  std::copy_n(fields_, size_, array.get());
  ownFields_ = std::move(array);
  fields_ = ownFields_.get();
  cap_ = static_cast<std::uint32_t>(cap);
  charge_.Resize(charge_.Bytes() - old);
  return true;
}

std::string_view Header::keep(std::string_view s) {
  if (s.empty()) {
    return {};
  }
  if (s.size() > left_) {
    grow(s.size(), true);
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
  reserveFields(std::size_t{size_} + 1, true);
  fields_[size_] = Field{keep(name), keep(value)};
  ++size_;
}

bool Header::TryAdd(std::string_view name, std::string_view value) {
  if (!reserveFields(std::size_t{size_} + 1, false)) {
    return false;
  }
  const std::size_t need = name.size() + value.size();
  if (need > left_ && !grow(need, false)) {
    return false;
  }
  fields_[size_] = Field{keep(name), keep(value)};
  ++size_;
  return true;
}

bool Header::Receive(std::size_t fields, HeadBudget* budget) {
  CountAgainst(budget);
  // A usual head's fields go into the first block; those of a long one
  // into an array of their own, sized once.
  if (fields + kAddedFields > kFirstFields && !reserveFields(fields + kAddedFields, false)) {
    clear();
    return false;
  }
  return true;
}

void Header::AddReceived(std::string_view input, std::string_view name, std::string_view value) {
  auto seen = [&](std::string_view s) { return within(s, input.data(), input.size()) ? s : keep(s); };
  if (size_ == cap_) {
    reserveFields(std::size_t{size_} + 1, true);
  }
  fields_[size_] = Field{seen(name), seen(value)};
  ++size_;
}

bool Header::Keep(std::string_view head) {
  if (head.size() > left_ && !grow(head.size(), false)) {
    clear();
    return false;
  }
  received_ = keep(head);
  auto moved = [&](std::string_view& s) {
    if (within(s, head.data(), head.size())) {
      s = std::string_view(received_.data() + (s.data() - head.data()), s.size());
    }
  };
  for (Field* f = fields_; f != fields_ + size_; ++f) {
    moved(f->name);
    moved(f->value);
  }
  return true;
}

bool Header::Receive(std::string_view head, std::span<const FieldIndex> index, std::size_t fields,
                     HeadBudget* budget) {
  if (!Receive(fields, budget)) {
    return false;
  }
  // The array first, as AddReceived takes it, then the bytes.
  if (!index.empty()) {
    reserveFields(index.size(), true);
  }
  if (!Keep(head)) {
    return false;
  }
  const char* at = received_.data();
  for (const FieldIndex& f : index) {
    fields_[size_++] = Field{{at + f.nameAt, f.nameLen}, {at + f.valueAt, f.valueLen}};
  }
  return true;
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
