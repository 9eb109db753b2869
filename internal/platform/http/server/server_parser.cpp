/*
 * Counts the Host fields of a head and remembers a bad value as they pass through Field, then End
 * turns both into one verdict.
 */
#include "internal/platform/http/server/server_parser.hpp"

#include "internal/platform/authority/authority.hpp"
#include "internal/platform/http/wire/header.hpp"

namespace platform::http::detail {

void HostCheck::Field(std::string_view name, std::string_view value) noexcept {
  if (name.size() == 4 && EqualFold(name, "Host")) {
    ++hosts_;
    badHost_ = badHost_ || !authority::HostBytes(value);
  }
}

HostCheck::Fault HostCheck::End(std::string_view method, int version) const noexcept {
  // A bad value wins over a repeated field: two hosts, one of them bad, give kBadHost.
  if (badHost_) {
    return Fault::kBadHost;
  }
  if (hosts_ > 1) {
    return Fault::kManyHosts;
  }
  if (hosts_ == 0 && version >= 11 && method != "CONNECT") {
    return Fault::kMissingHost;
  }
  return Fault::kNone;
}

}  // namespace platform::http::detail
