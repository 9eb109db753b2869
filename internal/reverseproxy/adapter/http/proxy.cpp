/*
 * Turns the stored routes into a hash table from hostname to Forwarder and finds each request's
 * Forwarder there. Startup is all or nothing: one route that fails its check ends New with an
 * error and no Proxy. Requests look up their normalised host, while keys are the hostnames as
 * listed, so the reader must already supply them normalised.
 */
#include "internal/reverseproxy/adapter/http/proxy.hpp"

#include <string>
#include <unordered_map>

#include "internal/reverseproxy/adapter/http/forwarder.hpp"
#include "internal/reverseproxy/domain/route.hpp"

namespace reverseproxy::adapter::http {

namespace {
// Together with std::equal_to<>, is_transparent lets find take a string_view without building a
// std::string. Equal text hashes alike in both types.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace

struct routeTable {
  std::unordered_map<std::string, std::unique_ptr<Forwarder>, StringHash, std::equal_to<>> byHost;
};

platform::Error fmtError(std::string_view hostname, const platform::Error& cause) {
  std::string msg = "invalid persisted route ";
  msg.append(hostname).append(": ").append(cause.Message());
  return platform::Error::New(std::move(msg));
}

Proxy::Proxy(ports::RouteReader& r, platform::http::TransportSettings settings)
    : reader_(r), transport_(std::make_unique<platform::http::Transport>(settings)) {}

// Defined here because deleting routeTable and its Forwarders needs their complete types. Members
// die in reverse order, so the table goes before the transport its Forwarders refer to.
Proxy::~Proxy() = default;

platform::Result<std::unique_ptr<Proxy>> Proxy::New(const platform::Context& ctx, ports::RouteReader& reader,
                                                    platform::http::TransportSettings settings) {
  std::unique_ptr<Proxy> p(new Proxy(reader, settings));
  auto listed = p->reader_.List(ctx);
  if (!listed) {
    return platform::Fail(listed.error());
  }

  auto table = std::make_unique<routeTable>();
  table->byHost.reserve(listed->size());
  for (const auto& route : *listed) {
    if (auto checked = domain::NewRoute(route.Hostname, route.Port); !checked) {
      return platform::Fail(fmtError(route.Hostname, checked.error()));
    }
    // Among routes with the same hostname the last one listed wins.
    table->byHost.insert_or_assign(route.Hostname, p->reverseProxy(route.Hostname, route.Port));
  }
  p->ownedRoutes_ = std::move(table);
  // Published only once filled: this release store pairs with the acquire load in ServeHTTP.
  p->routes_.store(p->ownedRoutes_.get(), std::memory_order_release);
  return p;
}

std::unique_ptr<Forwarder> Proxy::reverseProxy(std::string_view, std::uint16_t port) {
  return std::make_unique<Forwarder>(*transport_, port);
}

// Not a coroutine itself: it picks the coroutine that serves the request
// and hands it over, so that a request costs no frame of its own here.
platform::http::Task<void> Proxy::ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto hostname = domain::NormalizeRequestHost(r.host);
  if (!hostname) {
    return platform::http::ReplyError(w, "invalid host", 400);
  }
  const routeTable* table = routes_.load(std::memory_order_acquire);
  if (table) {
    if (auto it = table->byHost.find(*hostname); it != table->byHost.end()) {
      // The task can outlive this call, so it gets w and r but nothing that points into the local
      // hostname.
      return it->second->Serve(w, r);
    }
  }
  return platform::http::ReplyError(w, "domain not configured", 404);
}

}  // namespace reverseproxy::adapter::http
