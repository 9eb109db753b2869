/*
 * Everything here that reads text steps through it with DecodeRune or DecodeLastRune: a caller
 * looks at the rune, then moves on by the returned size. That size is at least 1 for non-empty
 * input, which is what makes the loops end. Output goes the other way through AppendRune, with the
 * quoting functions first choosing between a character as it stands and an escape. Character
 * classes and case mappings outside ASCII come from utf8proc, apart from the fixed white space
 * list. No state is kept between calls.
 */
#include "internal/platform/unicode/text.hpp"

#include <utf8proc.h>

#include "internal/platform/ascii/ascii.hpp"

namespace platform::unicode {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isContinuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

bool isValidRune(char32_t r) noexcept { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// Writes exactly the given number of digits, highest first and padded with zeros: 0x1B with 2
// digits gives "1b". Higher digits would be dropped silently, so callers choose a width that holds
// v.
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

// Appends r as it appears between the given quote characters.
void appendEscapedRune(std::string& out, char32_t r, char quote) {
  // Must come before the printable test, which both characters would pass unescaped. Only the
  // quote in use is escaped: an apostrophe inside double quotes stays as it is.
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintable(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) noexcept {
  if (s.empty()) {
    return {kReplacementChar, 0};
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }

  std::size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 upwards would exceed U+10FFFF. These, and a
  // continuation byte in first place, fall to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  // A cut-off sequence uses up one byte, not all that is left: E2 82 at the end of the input
  // decodes as two invalid bytes.
  if (s.size() < need) {
    return {kReplacementChar, 1};
  }
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b)) {
      return {kReplacementChar, 1};
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 AF yields 0x2F, below the minimum 0x800; ED
  // A0 80 yields the surrogate 0xD800; F4 90 80 80 yields 0x110000.
  if (r < min || !isValidRune(r)) {
    return {kReplacementChar, 1};
  }
  return {r, need};
}

DecodedRune DecodeLastRune(std::string_view s) noexcept {
  if (s.empty()) {
    return {kReplacementChar, 0};
  }
  const std::size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
    return {static_cast<unsigned char>(s[end - 1]), 1};
  }
  // Walk back to the nearest byte that is not a continuation byte, at most
  // four bytes from the end; the character is valid only if it ends exactly there.
  const std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && isContinuation(static_cast<unsigned char>(s[start]))) {
    --start;
  }
  const DecodedRune d = DecodeRune(s.substr(start));
  // For 'A' followed by 80 the walk stops at 'A', whose size 1 does not reach the end, so the
  // stray last byte is reported by itself.
  if (start + d.size != end) {
    return {kReplacementChar, 1};
  }
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  if (!isValidRune(r)) {
    r = kReplacementChar;
  }
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: the top bits 0x3 go in the lead byte, the low six bits 0x29 in the
    // next.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) noexcept {
  switch (r) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

bool IsPrintable(char32_t r) noexcept {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  if (!isValidRune(r)) {
    return false;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string_view TrimSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (!IsSpace(d.rune)) {
      break;
    }
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) {
      break;
    }
    s.remove_suffix(d.size);
  }
  return s;
}

std::string ToLowerSimple(std::string_view s) {
  bool ascii = true;
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.assign(s);
    for (char& c : out) {
      c = ascii::Lower(c);
    }
    return out;
  }
  // The spare bytes are only a guess, as the result can outgrow the input: an invalid byte turns
  // into three, and U+023A (two bytes) lowers to U+2C65 (three).
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune));
    AppendRune(out, static_cast<char32_t>(lower));
    s.remove_prefix(d.size);
  }
  return out;
}

std::string QuoteRune(char32_t r) {
  // U+FFFD is itself printable, so a surrogate comes out as that character between the
  // apostrophes, not as an escape.
  if (!isValidRune(r)) {
    r = kReplacementChar;
  }
  std::string out;
  out.push_back('\'');
  appendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // The size tells a bad byte from a real U+FFFD in the text: FF is written \xff, while EF BF BD
    // decodes with size 3 and is kept as the character.
    if (d.rune == kReplacementChar && d.size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace platform::unicode
