// cleanQuery: the query sent upstream is always well-formed and cleaning is
// idempotent.
// - A query is passed on untouched or re-encoded. Re-encoded, it is
//   "key=value" pairs joined by '&', in bytes that need no further escaping,
//   with every '%' starting a two-digit upper-case escape, sorted by key.
// - Cleaning the result again changes nothing.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/dns_reference.hpp"
#include "internal/reverseproxy/adapter/http/query.hpp"

namespace {

using reverseproxy::adapter::http::cleanQuery;

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool isPlainByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '+';
}

// One escaped component: plain bytes and %XX escapes only.
bool isEscapedComponent(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) {
        return false;
      }
      if (!isUpperHex(s[i + 1]) || !isUpperHex(s[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!isPlainByte(s[i])) {
      return false;
    }
  }
  return true;
}

// The key of an escaped component, decoded, for the order check.
std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void checkReencoded(std::string_view input, std::string_view out) {
  std::string previousKey;
  bool first = true;
  while (true) {
    const std::size_t amp = out.find('&');
    const std::string_view pair = out.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      fuzzref::Fail("re-encoded pair without '='", input);
    }
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = pair.substr(eq + 1);
    if (!isEscapedComponent(key) || !isEscapedComponent(value)) {
      fuzzref::Fail("re-encoded query holds bytes that need escaping", input);
    }
    std::string decoded = decode(key);
    if (!first && decoded < previousKey) {
      fuzzref::Fail("re-encoded pairs not sorted by key", input);
    }
    previousKey = std::move(decoded);
    first = false;
    if (amp == std::string_view::npos) {
      break;
    }
    out.remove_prefix(amp + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string once = cleanQuery(input);
  const std::size_t ampersands = static_cast<std::size_t>(std::count(input.begin(), input.end(), '&'));

  if (ampersands >= 10000) {
    if (!once.empty()) {
      fuzzref::Fail("oversized query not dropped", input.substr(0, 64));
    }
  } else if (once != input && !once.empty()) {
    checkReencoded(input, once);
  }
  if (once != input && input.find(';') == std::string_view::npos && ampersands < 10000) {
    // Only a broken escape may cause a re-encoding then.
    bool broken = false;
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (input[i] != '%') {
        continue;
      }
      if (i + 2 >= input.size() || !std::isxdigit(static_cast<unsigned char>(input[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(input[i + 2]))) {
        broken = true;
        break;
      }
      i += 2;
    }
    if (!broken) {
      fuzzref::Fail("a clean query was changed", input);
    }
  }
  if (cleanQuery(once) != once) {
    fuzzref::Fail("cleaning the cleaned query changed it", input);
  }
  return 0;
}
