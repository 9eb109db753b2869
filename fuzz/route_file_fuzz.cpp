// The route file reader on arbitrary text:
// - decodeDocument never crashes, and what it decodes survives a write and
//   a second read unchanged (the writer escapes whatever it is given);
// - a file the reader accepts (every entry a valid route, as the store
//   checks them) holds only canonical hostnames and ports from 1 to 65535,
//   and the file the writer makes of those routes reads back as the same
//   routes: an accepted file differs from one the writer could have written
//   only in letter case, order, layout and keys the reader skips.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/dns_reference.hpp"
#include "internal/reverseproxy/adapter/storage/file/store.hpp"
#include "internal/reverseproxy/domain/route.hpp"

namespace {

using reverseproxy::adapter::storage::file::decodeDocument;
using reverseproxy::adapter::storage::file::encodeDocument;
using reverseproxy::domain::NewRoute;
using reverseproxy::domain::Route;

void sortByHostname(std::vector<Route>& routes) {
  std::ranges::stable_sort(routes, [](const Route& a, const Route& b) { return a.Hostname < b.Hostname; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto raw = decodeDocument(input);
  if (!raw) {
    if (raw.error().Message().empty()) {
      fuzzref::Fail("refused without a message", input);
    }
    return 0;
  }

  std::vector<Route> entries = *raw;
  sortByHostname(entries);
  auto reread = decodeDocument(encodeDocument(entries));
  if (!reread || *reread != entries) {
    fuzzref::Fail("decoded entries do not survive a write", input);
  }

  std::vector<Route> routes;
  for (const Route& entry : *raw) {
    auto route = NewRoute(entry.Hostname, entry.Port);
    if (!route) {
      return 0;  // the reader refuses the file
    }
    routes.push_back(std::move(*route));
  }
  for (const Route& r : routes) {
    if (!fuzzref::IsCanonicalHostname(r.Hostname)) {
      fuzzref::Fail("accepted a non-DNS hostname", input);
    }
    if (r.Port == 0) {
      fuzzref::Fail("accepted port 0", input);
    }
  }
  sortByHostname(routes);
  const std::string written = encodeDocument(routes);
  auto back = decodeDocument(written);
  if (!back || *back != routes) {
    fuzzref::Fail("written routes read back differently", input);
  }
  for (const Route& r : *back) {
    auto again = NewRoute(r.Hostname, r.Port);
    if (!again || *again != r) {
      fuzzref::Fail("written route not canonical", written);
    }
  }
  return 0;
}
