#include "internal/reverseproxy/adapter/http/forward_head.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "internal/platform/authority/authority.hpp"
#include "internal/platform/http/wire/wire.hpp"
#include "internal/reverseproxy/adapter/http/query.hpp"

namespace reverseproxy::adapter::http::head {

using platform::http::EqualFold;
using platform::http::Header;
using platform::http::OutboundRequest;
using platform::http::Request;
namespace wire = platform::http::wire;

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade",
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return out;
}

bool isHopByHop(std::string_view name) noexcept {
  for (auto h : kHopByHop) {
    if (EqualFold(name, h)) {
      return true;
    }
  }
  return false;
}

// The fields that stop at this hop: the fixed list and the names a
// message's Connection fields list. The names are views into the message's
// header, whose bytes stay put while its fields move or are removed.
class HopByHop {
 public:
  explicit HopByHop(const Header& h) {
    h.ForEachValue("Connection", [&](std::string_view v) {
      wire::ForEachListItem(v, [&](std::string_view n) { named_.push_back(n); });
    });
    // A head of up to 1 MiB can list many thousands of names next to many
    // thousands of fields; past a handful, look names up in a sorted copy so
    // the work stays near-linear instead of names times fields.
    if (named_.size() > kLinear) {
      sorted_.reserve(named_.size());
      for (auto n : named_) {
        sorted_.push_back(lowerASCII(n));
      }
      std::sort(sorted_.begin(), sorted_.end());
      sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    }
  }

  bool Drops(std::string_view name) const {
    if (isHopByHop(name)) {
      return true;
    }
    if (named_.size() > kLinear) {
      return std::binary_search(sorted_.begin(), sorted_.end(), lowerASCII(name));
    }
    return std::any_of(named_.begin(), named_.end(), [&](std::string_view n) { return EqualFold(name, n); });
  }

 private:
  static constexpr std::size_t kLinear = 16;
  // A usual message lists one or two ("keep-alive", "upgrade"): kept in place.
  boost::container::small_vector<std::string_view, 4> named_;
  std::vector<std::string> sorted_;
};

// Copies src into dst less the hop-by-hop fields.
void copyEndToEnd(const Header& src, Header& dst) {
  const HopByHop hop(src);
  for (const auto& f : src) {
    if (!hop.Drops(f.name)) {
      dst.Add(f.name, f.value);
    }
  }
}

// "a, b, c"
std::string joinNames(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) {
    if (!s.empty()) {
      s.append(", ");
    }
    s.append(n);
  }
  return s;
}

}  // namespace

void MoveEndToEnd(Header& src, Header& dst) {
  if (!dst.empty()) {
    copyEndToEnd(src, dst);
    return;
  }
  const HopByHop hop(src);
  dst = std::move(src);
  dst.DelIf([&](const Header::Field& f) { return hop.Drops(f.name); });
}

std::string_view UpgradeType(const Header& h) {
  if (!h.HasToken("Connection", "Upgrade")) {
    return {};
  }
  const std::string_view* v = h.Get("Upgrade");
  return v ? *v : std::string_view{};
}

bool IsEventStream(const Header& h) {
  const std::string_view* ct = h.Get("Content-Type");
  if (!ct) {
    return false;
  }
  std::string_view media = *ct;
  media = wire::TrimOWS(media.substr(0, media.find(';')));
  return EqualFold(media, "text/event-stream");
}

std::string_view PeerIP(std::string_view addr) {
  const auto hp = platform::authority::Split(addr);
  return hp ? hp->host : std::string_view{};
}

void Outbound(Request& in, std::string_view upgrade, std::uint16_t port, OutboundRequest& out) {
  const bool teTrailers = in.header.HasToken("Te", "trailers");
  // Nothing reads the inbound fields after this: they move over, arena and
  // all, so upgrade (a view into them) still points at valid bytes.
  MoveEndToEnd(in.header, out.header);
  if (teTrailers) {
    out.header.Set("Te", "trailers");
  }
  if (!upgrade.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", upgrade);
  }

  // What the client says of earlier proxies is not passed on: the fields
  // below are this hop's own.
  for (auto name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    out.header.Del(name);
  }
  out.port = port;
  std::string_view path = in.path;
  out.target.clear();
  if (path.empty() || path.front() != '/') {
    out.target.push_back('/');
  }
  out.target.append(path);
  if (in.hasQuery) {
    std::string q = cleanQuery(in.rawQuery);
    if (!q.empty()) {
      out.target.append("?").append(q);
    }
  }
  out.host = in.host;
  if (auto ip = PeerIP(in.remoteAddr); !ip.empty()) {
    out.header.Set("X-Forwarded-For", ip);
  }
  out.header.Set("X-Forwarded-Host", in.host);
  out.header.Set("X-Forwarded-Proto", "http");
}

void Inbound(Header& upstream, const std::vector<std::string>& trailerNames, Header& dst) {
  MoveEndToEnd(upstream, dst);
  if (!trailerNames.empty()) {
    dst.Add("Trailer", joinNames(trailerNames));
  }
}

}  // namespace reverseproxy::adapter::http::head
