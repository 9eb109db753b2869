#pragma once
// Private to the server: one request and what its connection decides about
// it, made fresh for every request. Kept apart from the connection and
// recycled per thread: an idle connection holds none.
//
// Thread safety: as its connection's: used on the connection's io_context
// thread only.

#include <cstdint>

#include "internal/platform/http/memory/block_cache.hpp"
#include "internal/platform/http/message/message.hpp"

namespace platform::http::detail {

// Exchanges kept per thread for the next requests.
inline constexpr std::uint32_t kKeepServerExchanges = 64;

struct ServerExchange : RecycledPerThread<ServerExchange, kKeepServerExchanges> {
  Request req;
  Cancellation cancel;
  // The connection ends after this exchange: the client asked for it, the
  // framing needs it, or the rest of the request cannot be skipped.
  bool close = false;
};

}  // namespace platform::http::detail
