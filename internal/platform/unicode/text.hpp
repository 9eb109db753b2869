#pragma once
// Unicode text helpers over UTF-8 byte strings: decoding, white space
// trimming, simple lower-casing and the quoted forms used in messages.
//
// All functions are pure and safe from any number of threads. None of them
// fails: a byte that does not start a valid UTF-8 sequence is taken as
// U+FFFD occupying that one byte, so any byte string is accepted.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::unicode {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

struct DecodedRune {
  char32_t rune;     // the code point, or U+FFFD for an invalid byte
  std::size_t size;  // bytes consumed: 1 to 4 (1 for an invalid byte); 0 only for empty input
};

// The first character of s. Overlong forms, surrogates and values above
// U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s) noexcept;
// The last character of s, by the same rules.
DecodedRune DecodeLastRune(std::string_view s) noexcept;

// Appends the UTF-8 form of r (U+FFFD for a surrogate or a value above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// The White_Space property.
bool IsSpace(char32_t r) noexcept;
// Printable: general categories L, M, N, P, S, and the ASCII space.
bool IsPrintable(char32_t r) noexcept;

// s without White_Space characters at either end. An invalid byte is not
// white space and stops the trimming on its side. Returns a view into s.
std::string_view TrimSpace(std::string_view s) noexcept;

// Every character replaced by its simple lower-case mapping (one for one,
// no context, no language). Pure ASCII input only has 'A'-'Z' changed; in
// other input each invalid byte becomes U+FFFD.
std::string ToLowerSimple(std::string_view s);

// The character literal of r between apostrophes, with backslash escapes for
// the apostrophe, the backslash and non-printable characters.
std::string QuoteRune(char32_t r);

// s between double quotes, with backslash escapes for the double quote, the
// backslash and non-printable characters; an invalid byte is written as \x
// and two lower-case hex digits.
std::string Quote(std::string_view s);

}  // namespace platform::unicode
