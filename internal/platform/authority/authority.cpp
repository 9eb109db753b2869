/*
 * Cuts an authority string into host and port text and checks each part by its own rule. Split and
 * PortPart only find the pieces and return views into the caller's text, so that text must outlive
 * them. Neither looks at the port's digits; that is left to ParsePort, which refuses an empty
 * view.
 */
#include "internal/platform/authority/authority.hpp"

#include <array>

#include "internal/platform/ascii/ascii.hpp"

namespace platform::authority {

namespace {

constexpr std::array<bool, 256> kHostBytes = ascii::AlnumAnd("!$%&'()*+,-.:;=@[]_~");

}  // namespace

std::optional<HostPort> Split(std::string_view s) noexcept {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  HostPort hp{.host = s.substr(0, colon), .port = s.substr(colon + 1)};
  std::string_view outside = s;  // the text that may hold no bracket
  if (s.front() == '[') {
    // With no closing bracket, find gives npos and npos + 1 is 0, which can't equal colon because
    // s starts with '['.
    if (s.find(']') + 1 != colon) {
      return std::nullopt;
    }
    // For "[::1]:80" colon is 5, so three bytes from index 1 give "::1".
    hp.host = s.substr(1, colon - 2);
    outside = s.substr(colon);
    if (hp.host.find('[') != std::string_view::npos) {
      return std::nullopt;
    }
  } else if (hp.host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  // A loop of its own: find_first_of looks for each byte in the set with
  // a call per byte.
  for (const char c : outside) {
    if (c == '[' || c == ']') {
      return std::nullopt;
    }
  }
  return hp;
}

std::optional<std::string_view> PortPart(std::string_view s) noexcept {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(']', colon) != std::string_view::npos) {
    return std::nullopt;
  }
  return s.substr(colon + 1);
}

std::optional<std::uint16_t> ParsePort(std::string_view s) noexcept {
  if (s.empty()) {
    return std::nullopt;
  }
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so n never passes 655359 and a long run of digits can't wrap round.
    if (n > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(n);
}

bool HostBytes(std::string_view s) noexcept {
  for (unsigned char c : s) {
    if (!kHostBytes[c]) {
      return false;
    }
  }
  return true;
}

}  // namespace platform::authority
