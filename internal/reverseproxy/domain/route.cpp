#include "internal/reverseproxy/domain/route.hpp"

#include <utility>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "internal/platform/authority/authority.hpp"
#include "internal/platform/unicode/text.hpp"

namespace reverseproxy::domain {

namespace {

constexpr std::size_t kMaxHostnameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

// The fixed messages are made once: a request with a bad host should not
// cost an allocation for its error.
const platform::Error& errHostEmpty() {
  static const platform::Error kErr = platform::Error::New("host must not be empty");
  return kErr;
}
const platform::Error& errHostnameEmpty() {
  static const platform::Error kErr = platform::Error::New("hostname must not be empty");
  return kErr;
}
const platform::Error& errHostnameLongOrIP() {
  static const platform::Error kErr =
      platform::Error::New("hostname must be a DNS name no longer than 253 characters");
  return kErr;
}
const platform::Error& errInvalidLabel() {
  static const platform::Error kErr = platform::Error::New("hostname contains an invalid label");
  return kErr;
}
const platform::Error& errPortZero() {
  static const platform::Error kErr = platform::Error::New("port must be between 1 and 65535");
  return kErr;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An IPv4 address in dotted-decimal form (four fields of 0 to 255, no
// leading zero) or an IPv6 address in text form without a zone: the two
// address forms of a URL's host.
// Every request's host passes here: the address parsers run only on text
// that could be one (IPv6 has colons, IPv4 only digits and dots).
bool isIPLiteral(std::string_view s) {
  if (s.find(':') != std::string_view::npos) {
    return boost::urls::parse_ipv6_address(s).has_value();
  }
  for (const char c : s) {
    if (c != '.' && !isDigit(c)) {
      return false;
    }
  }
  return boost::urls::parse_ipv4_address(s).has_value();
}

bool isAllowedLabelByte(char c) { return c == '-' || isDigit(c) || (c >= 'a' && c <= 'z'); }

// Success, or the error of the first label that breaks the rules.
platform::Error checkLabels(std::string_view s) {
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view label = s.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' || label.back() == '-') {
      return errInvalidLabel();
    }
    for (std::size_t i = 0; i < label.size();) {
      if (isAllowedLabelByte(label[i])) {
        ++i;
        continue;
      }
      const auto d = platform::unicode::DecodeRune(label.substr(i));
      return platform::Error::New("hostname contains invalid character " +
                                  platform::unicode::QuoteRune(d.rune));
    }
    if (dot == std::string_view::npos) {
      return {};
    }
    s.remove_prefix(dot + 1);
  }
}

// What a hostname in lower case, without a final dot, must pass.
platform::Result<std::string> checked(std::string lower) {
  if (lower.size() > kMaxHostnameBytes || isIPLiteral(lower)) {
    return platform::Fail(errHostnameLongOrIP());
  }
  if (platform::Error err = checkLabels(lower)) {
    return platform::Fail(std::move(err));
  }
  return lower;
}

// A host that is already what normalizing would make of its text (lower
// case letters, digits, hyphens and dots, no final dot, so no port, no
// white space and nothing to fold): as most requests name theirs.
bool canonical(std::string_view host) {
  if (host.empty() || host.back() == '.') {
    return false;
  }
  for (const char c : host) {
    if (!isAllowedLabelByte(c) && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Route::Target() const { return "127.0.0.1:" + std::to_string(Port); }

platform::Result<std::string> NormalizeHostname(std::string_view host) {
  std::string_view trimmed = platform::unicode::TrimSpace(host);
  if (trimmed.ends_with('.')) {
    trimmed.remove_suffix(1);
  }
  std::string lower = platform::unicode::ToLowerSimple(trimmed);
  if (lower.empty()) {
    return platform::Fail(errHostnameEmpty());
  }
  return checked(std::move(lower));
}

platform::Result<std::string> NormalizeRequestHost(std::string_view host) {
  if (canonical(host)) {
    return checked(std::string(host));
  }
  const std::string_view trimmed = platform::unicode::TrimSpace(host);
  if (trimmed.empty()) {
    return platform::Fail(errHostEmpty());
  }
  // The host part of host[:port] or [host]:port; the whole text when it
  // does not split cleanly. The port is not examined.
  const auto hp = platform::authority::Split(trimmed);
  return NormalizeHostname(hp ? hp->host : trimmed);
}

platform::Result<Route> NewRoute(std::string_view hostname, std::uint16_t port) {
  auto canonical = NormalizeHostname(hostname);
  if (!canonical) {
    return platform::Fail(std::move(canonical.error()));
  }
  if (port == 0) {
    return platform::Fail(errPortZero());
  }
  return Route{std::move(*canonical), port};
}

}  // namespace reverseproxy::domain
