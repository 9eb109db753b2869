#pragma once
// The byte classes and list syntax that every field is read with: tokens,
// optional white space, line breaks, and comma-separated lists. The leaf of
// the wire rules, so that Header reads lists without the rest of them;
// wire.hpp includes it, and its functions are defined in wire.cpp.
// Thread safety: pure functions and constant tables.

#include <array>
#include <string_view>

#include "internal/platform/ascii/ascii.hpp"

namespace platform::http::wire {

// The token characters (tchar: methods, field names, codings, options):
// digits, letters and "!#$%&'*+-.^_`|~". A table in the header, since every
// byte of every field name passes through it.
inline constexpr std::array<bool, 256> kTokenChars = ascii::AlnumAnd("!#$%&'*+-.^_`|~");
constexpr bool IsTokenChar(unsigned char c) noexcept { return kTokenChars[c]; }
// A non-empty run of tchar. Field names are tokens.
bool IsToken(std::string_view s) noexcept;
// OWS: space or horizontal tab.
constexpr bool IsOWS(char c) noexcept { return c == ' ' || c == '\t'; }
std::string_view TrimOWS(std::string_view s) noexcept;
// No CR, LF or NUL: the bytes cannot end a line early.
bool NoLineBreak(std::string_view s) noexcept;
// Non-empty, and no space, control byte or DEL (a request target).
bool NoSpaceOrControl(std::string_view s) noexcept;
// Only bytes from space to '~'.
bool IsPrintableASCII(std::string_view s) noexcept;

// Calls fn(item) for each non-empty item of a comma-separated list, with the
// white space around it trimmed.
template <class Fn>
void ForEachListItem(std::string_view list, Fn&& fn) {
  while (true) {
    auto comma = list.find(',');
    std::string_view item = TrimOWS(list.substr(0, comma));
    if (!item.empty()) {
      fn(item);
    }
    if (comma == std::string_view::npos) {
      return;
    }
    list.remove_prefix(comma + 1);
  }
}

}  // namespace platform::http::wire
