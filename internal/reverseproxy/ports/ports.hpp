#pragma once
// The store contract: what the route core needs from wherever routes are kept.

#include <string_view>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/error.hpp"
#include "internal/reverseproxy/domain/route.hpp"

namespace reverseproxy::ports {

using domain::Route;

// Returned unwrapped by RouteStore::Add for a hostname that is already stored.
inline const platform::Error ErrRouteAlreadyExists = platform::Error::New("route already exists");
// Returned unwrapped by RouteStore::Update (and Delete) for a hostname that is not stored.
inline const platform::Error ErrRouteNotFound = platform::Error::New("route not found");

class RouteReader {
 public:
  virtual ~RouteReader() = default;
  // Every stored route. A context that has already ended gives its error.
  virtual platform::Result<std::vector<Route>> List(const platform::Context& ctx) = 0;
};

// Routes handed to Add and Update have passed NewRoute; hostnames compare byte for byte.
// Every operation taking a context looks at it once, on entry.
class RouteStore {
 public:
  virtual ~RouteStore() = default;
  virtual platform::Error Add(const platform::Context& ctx, const Route& route) = 0;
  virtual platform::Error Close() = 0;
  virtual platform::Error Delete(const platform::Context& ctx, std::string_view hostname) = 0;
  virtual platform::Result<std::vector<Route>> List(const platform::Context& ctx) = 0;
  virtual platform::Error Update(const platform::Context& ctx, const Route& route) = 0;
};

}  // namespace reverseproxy::ports
