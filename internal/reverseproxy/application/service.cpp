/*
 * Turns a hostname and port into a checked route for the store, and port text into the number Add
 * and Update take.
 */
#include "internal/reverseproxy/application/service.hpp"

#include "internal/platform/authority/authority.hpp"

namespace reverseproxy::application {

platform::Result<std::vector<ports::Route>> Service::List(const platform::Context& ctx) {
  return store_.List(ctx);
}

platform::Error Service::Add(const platform::Context& ctx, std::string_view hostname, std::uint16_t port) {
  auto route = domain::NewRoute(hostname, port);
  if (!route) {
    return route.error();
  }
  // The store compares hostnames byte for byte, so it must get the normalised route:
  // "Shop.Example." reaches it as "shop.example".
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
  const auto port = platform::authority::ParsePort(text);
  // The order matters: *port may be read only after a successful parse. "0" parses, and is refused
  // here.
  if (!port || *port == 0) {
    return platform::Fail(kErrPort);
  }
  return *port;
}

}  // namespace reverseproxy::application
