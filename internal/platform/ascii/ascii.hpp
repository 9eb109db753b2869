#pragma once
// The ASCII rules that several units read bytes by: lowering a letter, and
// tables of the bytes a grammar allows, built from letters, digits and a
// few more. Locale-free, unlike <cctype>, and usable in constant
// expressions, so a table is made at compile time.
// Thread safety: pure functions.

#include <array>
#include <string_view>

namespace platform::ascii {

// 'A' to 'Z' lowered; every other byte as it is.
constexpr char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A table of the bytes that are ASCII letters or digits or one of extra,
// indexed by the byte as unsigned char.
constexpr std::array<bool, 256> AlnumAnd(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) {
    t[c] = true;
  }
  for (int c = 'a'; c <= 'z'; ++c) {
    t[c] = true;
    t[c - 'a' + 'A'] = true;
  }
  for (char c : extra) {
    t[static_cast<unsigned char>(c)] = true;
  }
  return t;
}

}  // namespace platform::ascii
