#pragma once
// Clean-up of the query text sent upstream: a query that two parsers could
// read two ways (";" separators, broken percent escapes) is re-encoded in
// one canonical form; an oversized one is dropped.

#include <string>
#include <string_view>

namespace reverseproxy::adapter::http {

// The query to send upstream for the raw inbound query; empty means none.
std::string cleanQuery(std::string_view raw);

}  // namespace reverseproxy::adapter::http
