#pragma once
// The parts of an authority, "host:port" or "[v6]:port", and the rules for
// a port and for the bytes of a host: one parser for the server's listening
// address and its peers' addresses, the request's Host, and the route
// core's host names. No I/O, no allocation.
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::authority {

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal; may be empty (":80")
  std::string_view port;  // what follows the last colon, not examined
};

// Splits s at its last colon. A host in brackets ("[::1]:80") comes without
// them, and the closing bracket must be the one just before that colon;
// a host without brackets holds no colon; no other bracket may appear.
// Nothing when s does not split so (no colon at all, "[::1]", "a:b:80").
std::optional<HostPort> Split(std::string_view s) noexcept;

// What follows the last colon of s, when no closing bracket comes after it
// (the port part that Split would give, whatever the host part holds).
// Nothing for "a.example" or "[::1]".
std::optional<std::string_view> PortPart(std::string_view s) noexcept;

// A port number: decimal digits, zeros in front allowed, 0 to 65535.
// Nothing for anything else: a sign, white space, a name, a larger number.
std::optional<std::uint16_t> ParsePort(std::string_view s) noexcept;

// The bytes a Host value or the authority of an absolute request target may
// hold: letters, digits, the sub-delimiters and percent-escapes of a
// registered name, and ":@[]._~-" for ports, user information and IP
// literals. Only the bytes are checked, not their order.
bool HostBytes(std::string_view s) noexcept;

}  // namespace platform::authority
