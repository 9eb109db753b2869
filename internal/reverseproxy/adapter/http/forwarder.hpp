#pragma once
// One route's Forwarder: prepares the outbound copy of a request, sends it
// through the shared transport and streams the answer back; informational
// responses are relayed and a protocol switch becomes a byte tunnel.
// Immutable once built; used by any number of requests at once.

#include <cstdint>
#include <string>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/client/transport.hpp"
#include "internal/platform/http/message/message.hpp"

namespace reverseproxy::adapter::http {

class Forwarder {
 public:
  Forwarder(platform::http::Transport& transport, std::uint16_t port);

  platform::http::Task<void> Serve(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // "127.0.0.1:<port>", the upstream's address.
  const std::string& TargetHost() const { return targetHost_; }

 private:
  platform::http::Task<void> errorHook(platform::http::ResponseWriter& w, std::string_view host,
                                       const platform::Error& err) const;
  platform::http::Task<void> switchProtocol(platform::http::ResponseWriter& w, platform::http::Request& r,
                                            platform::http::Response& res, std::string_view requested) const;

  platform::http::Transport& transport_;
  std::uint16_t port_;
  std::string targetHost_;
};

}  // namespace reverseproxy::adapter::http
