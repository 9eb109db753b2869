#pragma once
// The route record and the hostname rules. Pure functions, no state: safe
// from any number of threads at once.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.hpp"

namespace reverseproxy::domain {

// A hostname served by the upstream on 127.0.0.1:Port. Plain value; NewRoute
// is what guarantees a canonical Hostname and a Port from 1 to 65535.
struct Route {
  std::string Hostname;
  std::uint16_t Port = 0;

  // "127.0.0.1:<port>", the upstream address of the route.
  std::string Target() const;

  friend bool operator==(const Route&, const Route&) = default;
};

// The canonical form of a hostname typed by a user or read from the route file.
platform::Result<std::string> NormalizeHostname(std::string_view host);
// The canonical hostname of a request's host text, which may carry a port.
platform::Result<std::string> NormalizeRequestHost(std::string_view host);
// A validated route: the hostname is checked (and normalised) before the port.
platform::Result<Route> NewRoute(std::string_view hostname, std::uint16_t port);

}  // namespace reverseproxy::domain
