/*
 * Checks how a proxy rewrites message heads on their way between client and upstream, with no
 * socket or server involved. Most tests are tables: headerOf builds a Header from a case's pairs,
 * the function under test fills a destination, and fieldsOf turns that back into pairs, so one
 * comparison covers order, letter case and repeats. MoveEndToEnd is tried alone first, then the
 * request side through Outbound, which takes the result of UpgradeType as an argument, and the
 * response side through Inbound. The tests share no state, so they can run in any order.
 */
#include "internal/reverseproxy/adapter/http/forward_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace reverseproxy::adapter::http::head {
namespace {

using platform::http::Header;
using platform::http::OutboundRequest;
using platform::http::Request;
using Fields = std::vector<std::pair<std::string, std::string>>;

Header headerOf(const Fields& fields) {
  Header h;
  for (const auto& [name, value] : fields) {
    h.Add(name, value);
  }
  return h;
}

// Flattens the header in iteration order with names as stored, so a test fails if a field is
// reordered, recased, merged or lost.
Fields fieldsOf(const Header& h) {
  Fields out;
  for (const auto& f : h) {
    out.emplace_back(f.name, f.value);
  }
  return out;
}

// A request as the server hands it to the forwarder.
Request requestOf(const Fields& fields, std::string remoteAddr = "192.0.2.7:4000") {
  Request r;
  r.method = "GET";
  r.path = "/p";
  // Set as a member, not as a Host field: the outbound cases expect it back in out.host and in
  // X-Forwarded-Host, and no Host among the fields.
  r.host = "a.example";
  r.remoteAddr = std::move(remoteAddr);
  r.header = headerOf(fields);
  return r;
}

// What stops at this hop, for both ways a header passes on: moved into an
// empty header (the request) and added to one that has fields already.
TEST(ForwardHead, HopByHopFieldsStopHere) {
  struct Case {
    std::string name;
    Fields in;
    Fields want;
  };
  std::vector<Case> cases = {
      {"the fixed list, in any case",
       {{"Connection", "keep-alive"},
        {"proxy-connection", "x"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Authenticate", "x"},
        {"PROXY-AUTHORIZATION", "x"},
        {"Te", "trailers"},
        {"Trailer", "X-T"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "websocket"},
        {"X-Kept", "1"}},
       {{"X-Kept", "1"}}},
      {"names a Connection field lists, in any case and over several fields",
       {{"X-A", "1"}, {"Connection", "x-a, close"}, {"x-b", "2"}, {"connection", " X-B "}, {"X-C", "3"}},
       {{"X-C", "3"}}},
      {"end-to-end fields keep their order, case and repeats",
       {{"x-one", "1"}, {"Accept", "a"}, {"x-one", "2"}},
       {{"x-one", "1"}, {"Accept", "a"}, {"x-one", "2"}}},
  };
  // Past a handful of listed names the lookup is a sorted one: the same
  // rules hold there.
  Case many{"many names listed", {}, {}};
  std::string listed;
  for (int i = 0; i < 40; ++i) {
    const std::string n = "X-Listed-" + std::to_string(i);
    many.in.emplace_back(n, "v");
    // Even names are listed as sent and odd ones in lower case ("X-Listed-0, x-listed-1,
    // X-Listed-2, ..."), so the lookup must ignore case here too.
    listed += (i == 0 ? "" : ", ") + (i % 2 == 0 ? n : "x-listed-" + std::to_string(i));
  }
  many.in.emplace_back("Connection", listed);
  many.in.emplace_back("X-Not-Listed", "kept");
  // The Connection field doesn't list this name, so it must still fall to the fixed list when many
  // names are listed.
  many.in.emplace_back("Keep-Alive", "x");
  many.want = {{"X-Not-Listed", "kept"}};
  cases.push_back(many);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header src = headerOf(c.in);
    Header moved;
    MoveEndToEnd(src, moved);
    EXPECT_EQ(fieldsOf(moved), c.want);

    // Built afresh, because the first call was free to move the fields out of src.
    Header src2 = headerOf(c.in);
    Header added = headerOf({{"Server", "s"}});
    MoveEndToEnd(src2, added);
    Fields want = {{"Server", "s"}};
    // The field already there stays in front and the moved ones follow in their own order.
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(fieldsOf(added), want);
  }
}

// The upstream's request: the client's end-to-end fields, this hop's own
// X-Forwarded-* (whatever the client claimed of earlier hops is dropped),
// Te only as "trailers", an Upgrade only as the switch that was checked.
TEST(ForwardHead, OutboundRequestHead) {
  struct Case {
    std::string name;
    Fields in;
    std::string remoteAddr;
    std::string upgrade;
    Fields want;
  };
  // The order matters, as whole lists are compared: for, host, proto, and through with() they come
  // after the client's own fields.
  const Fields forwarded = {
      {"X-Forwarded-For", "192.0.2.7"}, {"X-Forwarded-Host", "a.example"}, {"X-Forwarded-Proto", "http"}};
  auto with = [&](Fields head) {
    head.insert(head.end(), forwarded.begin(), forwarded.end());
    return head;
  };
  const std::vector<Case> cases = {
      {"plain", {{"Accept", "*/*"}}, "192.0.2.7:4000", "", with({{"Accept", "*/*"}})},
      {"the client's claims of earlier hops",
       {{"Forwarded", "for=1.2.3.4"},
        {"X-Forwarded-For", "1.2.3.4"},
        {"x-forwarded-host", "evil"},
        {"X-Forwarded-Proto", "https"},
        {"X-Other", "1"}},
       "192.0.2.7:4000",
       "",
       with({{"X-Other", "1"}})},
      {"an IPv6 client",
       {},
       "[2001:db8::1]:4000",
       "",
       {{"X-Forwarded-For", "2001:db8::1"},
        {"X-Forwarded-Host", "a.example"},
        {"X-Forwarded-Proto", "http"}}},
      {"an address that cannot be split names no client, and drops the client's claim",
       {{"X-Forwarded-For", "1.2.3.4"}},
       "2001:db8::1:4000",
       "",
       {{"X-Forwarded-Host", "a.example"}, {"X-Forwarded-Proto", "http"}}},
      {"Te passes as trailers only",
       {{"TE", "deflate, Trailers"}},
       "192.0.2.7:4000",
       "",
       with({{"Te", "trailers"}})},
      {"Te without trailers stops here", {{"Te", "gzip"}}, "192.0.2.7:4000", "", with({})},
      {"the switch asked for",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       "192.0.2.7:4000",
       "websocket",
       with({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}})},
      {"an Upgrade no Connection field lists stops here",
       {{"Upgrade", "websocket"}},
       "192.0.2.7:4000",
       "",
       with({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request in = requestOf(c.in, c.remoteAddr);
    // A case that expects no switch hands Outbound an empty type without asking UpgradeType; that
    // an unlisted Upgrade yields an empty type is checked in UpgradeTypeAndEventStream.
    const std::string_view upgrade = c.upgrade.empty() ? std::string_view{} : UpgradeType(in.header);
    EXPECT_EQ(upgrade, c.upgrade);
    OutboundRequest out;
    Outbound(in, upgrade, 8080, out);
    EXPECT_EQ(fieldsOf(out.header), c.want);
    EXPECT_EQ(out.host, "a.example");
    EXPECT_EQ(out.port, 8080);
    EXPECT_EQ(out.target, "/p");
  }
}

// The request target sent upstream: an origin-form path, and a query only
// when one is left after its clean-up.
TEST(ForwardHead, OutboundTarget) {
  struct Case {
    std::string path;
    bool hasQuery;
    std::string rawQuery;
    std::string want;
  };
  // An empty path becomes "/" and "a" gains its leading slash. In the last case hasQuery is true
  // but rawQuery is empty, and the target must be "/a" with no "?" left behind.
  for (const Case& c : {
           Case{"/a/b", false, "", "/a/b"},
           Case{"", false, "", "/"},
           Case{"a", false, "", "/a"},
           Case{"/a", true, "x=1&y=2", "/a?x=1&y=2"},
           Case{"/a", true, "", "/a"},
       }) {
    SCOPED_TRACE(c.path + "?" + c.rawQuery);
    Request in = requestOf({});
    in.path = c.path;
    in.hasQuery = c.hasQuery;
    in.rawQuery = c.rawQuery;
    OutboundRequest out;
    Outbound(in, {}, 1, out);
    EXPECT_EQ(out.target, c.want);
  }
}

// The client's response: the upstream's end-to-end fields, and the
// trailers it announced named again for the client.
TEST(ForwardHead, InboundResponseHead) {
  Header upstream = headerOf({{"Content-Type", "text/plain"},
                              {"Connection", "close, X-Secret"},
                              {"X-Secret", "s"},
                              {"Transfer-Encoding", "chunked"},
                              {"Trailer", "X-Sum"},
                              {"Keep-Alive", "timeout=5"}});
  Header dst;
  // Connection lists X-Secret, so that field goes as well. The upstream's Trailer said X-Sum
  // alone; the expected "X-Sum, X-Count" shows that the value is built from the names passed here,
  // not copied.
  Inbound(upstream, {"X-Sum", "X-Count"}, dst);
  EXPECT_EQ(fieldsOf(dst), (Fields{{"Content-Type", "text/plain"}, {"Trailer", "X-Sum, X-Count"}}));

  Header plain = headerOf({{"Content-Length", "3"}});
  Header dst2 = headerOf({{"X-Set-By-Handler", "1"}});
  // With no trailer names no Trailer field may appear, and what the handler set earlier must stay,
  // ahead of the upstream's fields.
  Inbound(plain, {}, dst2);
  EXPECT_EQ(fieldsOf(dst2), (Fields{{"X-Set-By-Handler", "1"}, {"Content-Length", "3"}}));
}

TEST(ForwardHead, UpgradeTypeAndEventStream) {
  struct Upgrade {
    Fields in;
    std::string want;
  };
  // Both halves are needed: an Upgrade field without a Connection field listing it, or the listing
  // without the field, gives an empty type.
  for (const Upgrade& c : {
           Upgrade{{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}}, "websocket"},
           Upgrade{{{"Upgrade", "websocket"}}, ""},
           Upgrade{{{"Connection", "upgrade"}}, ""},
       }) {
    EXPECT_EQ(UpgradeType(headerOf(c.in)), c.want);
  }
  struct Stream {
    Fields in;
    bool want;
  };
  // The media type matches in any case and with parameters after it, even with a space before the
  // semicolon; a header without Content-Type is no event stream.
  for (const Stream& c : {
           Stream{{{"Content-Type", "text/event-stream"}}, true},
           Stream{{{"Content-Type", "Text/Event-Stream ; charset=utf-8"}}, true},
           Stream{{{"Content-Type", "text/html"}}, false},
           Stream{{}, false},
       }) {
    // The last case has no fields, so the message must test for that before it reads in[0].
    EXPECT_EQ(IsEventStream(headerOf(c.in)), c.want) << (c.in.empty() ? "" : c.in[0].second);
  }
}

TEST(ForwardHead, PeerIP) {
  // Brackets are stripped from an IPv6 address. Without them "2001:db8::1:80" can't be told apart
  // from a bare address, so the result is empty, as it is when there is no port; Outbound then
  // leaves out X-Forwarded-For.
  for (const auto& [addr, want] : std::vector<std::pair<std::string, std::string>>{
           {"192.0.2.7:4000", "192.0.2.7"},
           {"[2001:db8::1]:80", "2001:db8::1"},
           {"2001:db8::1:80", ""},
           {"nocolon", ""},
       }) {
    EXPECT_EQ(PeerIP(addr), want) << addr;
  }
}

}  // namespace
}  // namespace reverseproxy::adapter::http::head
