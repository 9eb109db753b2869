/*
 * Turns command-style input into store calls: ParsePort reads a port from text, while Add and
 * Update build a checked route before the store sees it.
 */
#include "internal/reverseproxy/application/service.hpp"

namespace reverseproxy::application {

platform::Result<std::vector<ports::Route>> Service::List(const platform::Context& ctx) {
  return store_.List(ctx);
}

platform::Error Service::Add(const platform::Context& ctx, std::string_view hostname, std::uint16_t port) {
  // The route carries the canonical hostname, so " Shop.Example. " is stored as "shop.example";
  // the store compares names byte for byte.
  auto route = domain::NewRoute(hostname, port);
  if (!route) {
    return route.error();
  }
  return store_.Add(ctx, *route);
}

platform::Error Service::Update(const platform::Context& ctx, std::string_view hostname, std::uint16_t port) {
  auto route = domain::NewRoute(hostname, port);
  if (!route) {
    return route.error();
  }
  return store_.Update(ctx, *route);
}

Service NewService(ports::RouteStore& store) { return Service(store); }

platform::Result<std::uint16_t> ParsePort(std::string_view text) {
  static const platform::Error kErrPort = platform::Error::New("port must be an integer between 1 and 65535");
  if (text.empty()) {
    return platform::Fail(kErrPort);
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return platform::Fail(kErrPort);
    }
    // The value is at most 65535 before this step, so the result is at most 655359 and cannot
    // overflow 32 bits.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Stop growing as soon as the range is left, so any number of digits is safe.
    if (value > 65535) {
      return platform::Fail(kErrPort);
    }
  }
  // Zero is judged only after the last digit, because leading zeros are allowed: "0080" gives 80,
  // "000" fails here.
  if (value == 0) {
    return platform::Fail(kErrPort);
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace reverseproxy::application
