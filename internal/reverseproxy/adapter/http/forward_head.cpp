#include "internal/reverseproxy/adapter/http/forward_head.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "internal/platform/ascii/ascii.hpp"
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
  std::ranges::transform(out, out.begin(), platform::ascii::Lower);
  return out;
}

// What a client says of the proxies before this one.
constexpr std::array<std::string_view, 4> kForwarding = {
    "Forwarded",
    "X-Forwarded-For",
    "X-Forwarded-Host",
    "X-Forwarded-Proto",
};

// One bit per length a name of the list has: most fields of a head are
// told apart from every name of it by their length alone.
template <std::size_t N>
constexpr std::uint64_t lengthsOf(const std::array<std::string_view, N>& names) {
  std::uint64_t bits = 0;
  for (auto n : names) {
    bits |= std::uint64_t{1} << n.size();
  }
  return bits;
}

template <const auto& Names>
bool listed(std::string_view name) noexcept {
  static constexpr std::uint64_t kLengths = lengthsOf(Names);
  if (name.size() >= 64 || ((kLengths >> name.size()) & 1) == 0) {
    return false;
  }
  return std::any_of(Names.begin(), Names.end(), [&](std::string_view n) { return EqualFold(name, n); });
}

bool isForwarding(std::string_view name) noexcept { return listed<kForwarding>(name); }

bool isHopByHop(std::string_view name) noexcept { return listed<kHopByHop>(name); }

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
  // One walk over the client's fields: the hop-by-hop ones and what the
  // client says of earlier proxies stop here (the forwarding fields below
  // are this hop's own), and a Te field is read before it goes.
  bool teTrailers = false;
  const HopByHop hop(in.header);
  auto drops = [&](const Header::Field& f) {
    if (EqualFold(f.name, "Te") && !teTrailers) {
      wire::ForEachListItem(
          f.value, [&](std::string_view item) { teTrailers = teTrailers || EqualFold(item, "trailers"); });
    }
    return hop.Drops(f.name) || isForwarding(f.name);
  };
  // Nothing reads the inbound fields after this: they move over, arena and
  // all, so upgrade (a view into them) still points at valid bytes. Every
  // field added below was dropped: it goes at the end.
  out.header = std::move(in.header);
  out.header.DelIf(drops);
  if (teTrailers) {
    out.header.Add("Te", "trailers");
  }
  if (!upgrade.empty()) {
    out.header.Add("Connection", "Upgrade");
    out.header.Add("Upgrade", upgrade);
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
    out.header.Add("X-Forwarded-For", ip);
  }
  out.header.Add("X-Forwarded-Host", in.host);
  out.header.Add("X-Forwarded-Proto", "http");
}

void Inbound(Header& upstream, const std::vector<std::string>& trailerNames, Header& dst) {
  MoveEndToEnd(upstream, dst);
  if (!trailerNames.empty()) {
    dst.Add("Trailer", joinNames(trailerNames));
  }
}

}  // namespace reverseproxy::adapter::http::head
