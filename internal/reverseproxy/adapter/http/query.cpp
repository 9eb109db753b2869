#include "internal/reverseproxy/adapter/http/query.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace reverseproxy::adapter::http {

namespace {

constexpr std::size_t kMaxAmpersands = 10000;

// Query components use "+" for a space in both directions.
const boost::urls::encoding_opts kFormEncoding{/*space_as_plus=*/true};

// Decodes a query component: "+" is a space, "%XX" a byte. nullopt for a broken escape.
std::optional<std::string> unescape(std::string_view s) {
  auto escaped = boost::urls::make_pct_string_view(s);
  if (!escaped) {
    return std::nullopt;
  }
  return escaped->decode(kFormEncoding);
}

// Appends s with every byte outside the unreserved set escaped ("%XX",
// upper-case) and spaces as "+".
void escapeInto(std::string& out, std::string_view s) {
  boost::urls::encode(s, boost::urls::unreserved_chars, kFormEncoding,
                      boost::urls::string_token::append_to(out));
}

std::string reencode(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    if (!part.empty() && part.find(';') == std::string_view::npos) {
      auto eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      auto key = unescape(k);
      auto value = key ? unescape(v) : std::nullopt;
      if (key && value) {
        pairs.emplace_back(std::move(*key), std::move(*value));
      }
    }
    if (amp == std::string_view::npos) {
      break;
    }
    raw.remove_prefix(amp + 1);
  }
  // Sorted by key; the values of one key keep their order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) {
      out.push_back('&');
    }
    escapeInto(out, k);
    out.push_back('=');
    escapeInto(out, v);
  }
  return out;
}

}  // namespace

std::string cleanQuery(std::string_view raw) {
  if (static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) >= kMaxAmpersands) {
    return {};
  }
  if (raw.find(';') == std::string_view::npos && boost::urls::make_pct_string_view(raw)) {
    return std::string(raw);
  }
  return reencode(raw);
}

}  // namespace reverseproxy::adapter::http
