#pragma once
// The route service: validates routes with NewRoute and hands them to a
// RouteStore. It is also the proxy's RouteReader.
//
// The service borrows the store: the store must outlive it, and whoever
// made the store closes it. Errors from the rules and from the store are
// returned unchanged (no wrapping). The service takes no lock of its own; it
// is as safe under concurrent use as its store.

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/error.hpp"
#include "internal/reverseproxy/ports/ports.hpp"

namespace reverseproxy::application {

class Service : public ports::RouteReader {
 public:
  explicit Service(ports::RouteStore& store) : store_(store) {}

  // The store's routes and error, unchanged.
  platform::Result<std::vector<ports::Route>> List(const platform::Context& ctx) override;
  // NewRoute, then the store's Add; the store is not called when NewRoute fails.
  platform::Error Add(const platform::Context& ctx, std::string_view hostname, std::uint16_t port);
  // NewRoute, then the store's Update; the store is not called when NewRoute fails.
  platform::Error Update(const platform::Context& ctx, std::string_view hostname, std::uint16_t port);

 private:
  ports::RouteStore& store_;
};

// A service on store (which it borrows).
Service NewService(ports::RouteStore& store);

// A port argument: one or more ASCII digits (leading zeros allowed) with a
// value from 1 to 65535 (authority::ParsePort, less port 0). Every failure
// gives the same message.
platform::Result<std::uint16_t> ParsePort(std::string_view text);

}  // namespace reverseproxy::application
