// NormalizeHostname and NormalizeRequestHost against the plain rules of
// dns_reference.hpp:
// - whatever either accepts is a canonical hostname, and normalising it
//   again gives it back unchanged;
// - for ASCII text the acceptance is exactly the reference's (trim, drop one
//   final dot, lower-case, check), and a request host without ':', '[' or
//   ']' is judged like a hostname, with or without a ":port" after it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/dns_reference.hpp"
#include "internal/reverseproxy/domain/route.hpp"

namespace {

using reverseproxy::domain::NormalizeHostname;
using reverseproxy::domain::NormalizeRequestHost;

void checkAccepted(const char* what, std::string_view input, const std::string& out) {
  if (!fuzzref::IsCanonicalHostname(out)) {
    fuzzref::Fail(what, input);
  }
  auto again = NormalizeHostname(out);
  if (!again || *again != out) {
    fuzzref::Fail("normalising a canonical hostname changed it", out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto name = NormalizeHostname(input);
  if (name) {
    checkAccepted("NormalizeHostname accepted a non-DNS name", input, *name);
  }
  auto host = NormalizeRequestHost(input);
  if (host) {
    checkAccepted("NormalizeRequestHost accepted a non-DNS name", input, *host);
  }

  if (!fuzzref::IsAscii(input)) {
    return 0;
  }

  std::string_view trimmed = fuzzref::TrimAsciiSpace(input);
  if (trimmed.ends_with('.')) {
    trimmed.remove_suffix(1);
  }
  const std::string expected = fuzzref::AsciiLower(trimmed);
  const bool valid = fuzzref::IsCanonicalHostname(expected);
  if (valid != name.has_value()) {
    fuzzref::Fail(valid ? "NormalizeHostname refused a DNS name" : "NormalizeHostname accepted a bad name",
                  input);
  }
  if (name && *name != expected) {
    fuzzref::Fail("NormalizeHostname result differs", input);
  }

  if (input.find_first_of(":[]") == std::string_view::npos) {
    if (host.has_value() != name.has_value() || (host && *host != *name)) {
      fuzzref::Fail("request host without a port judged unlike a hostname", input);
    }
    if (fuzzref::TrimAsciiSpace(input).size() == input.size()) {
      auto withPort = NormalizeRequestHost(std::string(input) + ":8080");
      if (withPort.has_value() != name.has_value() || (withPort && *withPort != *name)) {
        fuzzref::Fail("request host with a port judged unlike the hostname", input);
      }
    }
  }
  return 0;
}
