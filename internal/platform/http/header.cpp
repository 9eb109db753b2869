#include "internal/platform/http/header.hpp"

#include <algorithm>

#include "internal/platform/http/wire.hpp"

namespace platform::http {

namespace {
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

void Header::Add(std::string_view name, std::string_view value) {
  // Room for a usual head at the first field: grown one field at a time, the
  // vector was reallocated four times over a head of ten fields, for every
  // head parsed and every copy of one.
  constexpr std::size_t kFirstFields = 12;
  if (fields_.capacity() == 0) {
    fields_.reserve(kFirstFields);
  }
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Header::Set(std::string_view name, std::string_view value) {
  auto first =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->name.assign(name);
  first->value.assign(value);
  auto rest =
      std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
  fields_.erase(rest, fields_.end());
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

const std::string* Header::Get(std::string_view name) const {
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
