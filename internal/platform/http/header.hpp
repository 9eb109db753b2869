#pragma once
// Ordered HTTP header fields with case-insensitive names. No Asio here.
// Not thread safe: a Header belongs to one request or response.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Appends a field; names keep the case they were given.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one field, at the place of the first.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field for which drop(field) is true; the others keep their order.
  template <class Pred>
  void DelIf(Pred drop) {
    std::erase_if(fields_, drop);
  }
  // Calls fn(value) for each value of that name, in order.
  template <class Fn>
  void ForEachValue(std::string_view name, Fn fn) const {
    for (const auto& f : fields_) {
      if (EqualFold(f.name, name)) {
        fn(std::string_view(f.value));
      }
    }
  }
  // The first value of that name, or nullptr.
  const std::string* Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  // True when a value of that name, read as a comma-separated list, holds the
  // token (surrounding spaces and tabs ignored, compared case-insensitively).
  bool HasToken(std::string_view name, std::string_view token) const;

  bool empty() const noexcept { return fields_.empty(); }
  std::size_t size() const noexcept { return fields_.size(); }
  void clear() noexcept { fields_.clear(); }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace platform::http
