#include "internal/reverseproxy/adapter/http/query.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace reverseproxy::adapter::http {

namespace {

constexpr std::size_t maxAmpersands = 10000;

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasBadEscape(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return true;
    i += 2;
  }
  return false;
}

// Decodes a query component: "+" is a space, "%XX" a byte. nullopt for a broken escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void escapeInto(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

std::string reencode(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    if (!part.empty() && part.find(';') == std::string_view::npos) {
      auto eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      auto key = unescape(k);
      auto value = key ? unescape(v) : std::nullopt;
      if (key && value) pairs.emplace_back(std::move(*key), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
  }
  // Sorted by key; the values of one key keep their order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    escapeInto(out, k);
    out.push_back('=');
    escapeInto(out, v);
  }
  return out;
}

}  // namespace

std::string cleanQuery(std::string_view raw) {
  if (static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) >= maxAmpersands) return {};
  if (raw.find(';') == std::string_view::npos && !hasBadEscape(raw)) return std::string(raw);
  return reencode(raw);
}

}  // namespace reverseproxy::adapter::http
