#include "internal/platform/http/header.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "internal/platform/http/wire.hpp"

namespace platform::http {

namespace {

// Room for a usual head at the first field: grown one field at a time, the
// field vector was reallocated four times over a head of ten fields.
constexpr std::size_t kFirstFields = 12;
// The first block holds the bytes of a usual head; later ones double.
constexpr std::size_t kFirstBlock = 512;
}  // namespace

struct Header::Block {
  Block* older;  // owned
  std::size_t size;
  char* Bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
};

void Header::BlockFree::operator()(Block* b) const noexcept {
  while (b != nullptr) {
    Block* older = b->older;
    b->~Block();
    ::operator delete(b);
    b = older;
  }
}

Header::Header(const Header& other) {
  if (other.fields_.empty()) {
    return;
  }
  std::size_t bytes = 0;
  for (const auto& f : other.fields_) {
    bytes += f.name.size() + f.value.size();
  }
  fields_.reserve(std::max(other.fields_.size(), kFirstFields));
  if (bytes > 0) {
    grow(bytes);
  }
  for (const auto& f : other.fields_) {
    fields_.push_back(Field{keep(f.name), keep(f.value)});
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
    : fields_(std::move(other.fields_)),
      blocks_(std::move(other.blocks_)),
      free_(std::exchange(other.free_, nullptr)),
      left_(std::exchange(other.left_, 0)) {
  other.fields_.clear();
}

Header& Header::operator=(Header&& other) noexcept {
  if (this != &other) {
    fields_ = std::move(other.fields_);
    blocks_ = std::move(other.blocks_);
    free_ = std::exchange(other.free_, nullptr);
    left_ = std::exchange(other.left_, 0);
    other.fields_.clear();
  }
  return *this;
}

Header::~Header() = default;

void Header::clear() noexcept {
  fields_.clear();
  blocks_.reset();
  free_ = nullptr;
  left_ = 0;
}

void Header::grow(std::size_t need) {
  const std::size_t last = blocks_ ? blocks_->size : kFirstBlock / 2;
  const std::size_t size = std::max(need, last * 2);
  void* raw = ::operator new(sizeof(Block) + size);
  auto* b = new (raw) Block{blocks_.release(), size};
  blocks_.reset(b);
  free_ = b->Bytes();
  left_ = size;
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
  if (fields_.capacity() == 0) {
    fields_.reserve(kFirstFields);
  }
  // Both are copied before the vector may grow: either may point into this
  // header's own arena, which stays put, but never into the vector.
  Field f{keep(name), keep(value)};
  fields_.push_back(f);
}

void Header::Set(std::string_view name, std::string_view value) {
  auto first =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->name = keep(name);
  first->value = keep(value);
  auto rest =
      std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
  fields_.erase(rest, fields_.end());
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

const std::string_view* Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) {
      return &f.value;
    }
  }
  return nullptr;
}

bool Header::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& f : fields_) {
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
