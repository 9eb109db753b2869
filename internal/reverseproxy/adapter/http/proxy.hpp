#pragma once
// The host-routing request handler. New lists the routes once, builds one
// Forwarder per route and publishes an immutable route table; ServeHTTP
// normalises the request's host and hands the request to that route's
// Forwarder, or answers 400 "invalid host" / 404 "domain not configured".
//
// Thread safety: ServeHTTP may run on any number of threads at once; the
// table is read with one atomic load and never changes after New.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/client/transport.hpp"
#include "internal/platform/http/message/message.hpp"
#include "internal/reverseproxy/ports/ports.hpp"

namespace reverseproxy::adapter::http {

class Forwarder;
struct routeTable;

class Proxy final : public platform::http::Handler {
 public:
  // Builds the transport, lists every route once through reader and
  // publishes the table. A failing List is returned unchanged.
  static platform::Result<std::unique_ptr<Proxy>> New(
      const platform::Context& ctx, ports::RouteReader& reader,
      platform::http::TransportSettings transportSettings = {});
  ~Proxy() override;

  platform::http::Task<void> ServeHTTP(platform::http::ResponseWriter& w,
                                       platform::http::Request& r) override;
  // The transport keeps at most n upstream connections idle (see
  // Transport::KeepIdleWithin); before the first request.
  void KeepIdleUpstreamsWithin(std::size_t n) { transport_->KeepIdleWithin(n); }

 private:
  Proxy(ports::RouteReader& reader, platform::http::TransportSettings settings);
  std::unique_ptr<Forwarder> reverseProxy(std::string_view hostname, std::uint16_t port);

  ports::RouteReader& reader_;
  std::unique_ptr<platform::http::Transport> transport_;
  std::unique_ptr<routeTable> ownedRoutes_;
  std::atomic<const routeTable*> routes_{nullptr};
};

// The error of a listed route that fails its check.
platform::Error fmtError(std::string_view hostname, const platform::Error& cause);

}  // namespace reverseproxy::adapter::http
