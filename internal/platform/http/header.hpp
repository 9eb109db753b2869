#pragma once
// Ordered HTTP header fields with case-insensitive names. No Asio here.
// Not thread safe: a Header belongs to one request or response.
//
// The bytes of every name and value, and the field array itself, live in an
// arena owned by the Header: a usual head costs one allocation (the arena
// grows by doubling), and a Field's views stay valid until the Header is
// cleared or destroyed, also across Add, Set, Del and moves of the Header.
// A Header moved from is empty. Each thread keeps a few freed first blocks
// for the next heads it builds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace platform::http {

// ASCII case-insensitive equality, as header names and tokens compare.
// Inline: every field lookup calls it, mostly to find the lengths differ.
inline bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x != y) {
      x = (x >= 'A' && x <= 'Z') ? static_cast<char>(x + 32) : x;
      y = (y >= 'A' && y <= 'Z') ? static_cast<char>(y + 32) : y;
      if (x != y) {
        return false;
      }
    }
  }
  return true;
}

class Header {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  Header() = default;
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(Header&& other) noexcept;
  ~Header();

  // Appends a field; names keep the case they were given.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one field, at the place of the first.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field for which drop(field) is true; the others keep their order.
  template <class Pred>
  void DelIf(Pred drop) {
    size_ = static_cast<std::uint32_t>(std::remove_if(fields_, fields_ + size_, drop) - fields_);
  }
  // The first value of that name, or nullptr.
  const std::string_view* Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  // Calls fn(value) for each value of that name, in order.
  template <class Fn>
  void ForEachValue(std::string_view name, Fn fn) const {
    for (const auto& f : *this) {
      if (EqualFold(f.name, name)) {
        fn(f.value);
      }
    }
  }
  // True when a value of that name, read as a comma-separated list, holds the
  // token (surrounding spaces and tabs ignored, compared case-insensitively).
  bool HasToken(std::string_view name, std::string_view token) const;

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  // Drops every field and the arena with them.
  void clear() noexcept;
  const Field* begin() const noexcept { return fields_; }
  const Field* end() const noexcept { return fields_ + size_; }

 private:
  // A piece of the arena; the newest is first and owns the older ones.
  struct Block;
  struct BlockFree {
    void operator()(Block* b) const noexcept;
  };
  // A copy of s in the arena.
  std::string_view keep(std::string_view s);
  // Room for at least n fields; a larger array is taken from the arena and
  // the old one is left there.
  void reserveFields(std::size_t n);
  void grow(std::size_t need);

  Field* fields_ = nullptr;  // in the arena
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
  std::unique_ptr<Block, BlockFree> blocks_;
  char* free_ = nullptr;  // the unused rest of the newest block
  std::size_t left_ = 0;
};

}  // namespace platform::http
