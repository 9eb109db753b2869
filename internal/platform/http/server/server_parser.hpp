#pragma once
// Private to the server: what it refuses in a request head that the request
// parser (wire/request_head.hpp) reads as well formed, because the host a
// request is routed by must be one that every reader of it sees alike. The
// parser holds the request line, the field lines and the framing to its
// own rules; these are the server's, over the Host fields the head holds.
//
// Thread safety: one check per head; not shared.

#include <cstdint>
#include <string_view>

namespace platform::http::detail {

class HostCheck {
 public:
  enum class Fault : std::uint8_t {
    kNone,
    kMissingHost,  // HTTP/1.1 names its host (CONNECT names it in its target)
    kManyHosts,    // which of two hosts routes would be up to the reader
    kBadHost,      // a byte no host name holds
  };

  // Each field of the head, in order.
  void Field(std::string_view name, std::string_view value) noexcept;
  // After the last field: what the head's host fields break, if anything.
  Fault End(std::string_view method, int version) const noexcept;

 private:
  int hosts_ = 0;
  bool badHost_ = false;
};

}  // namespace platform::http::detail
