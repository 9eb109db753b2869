#include "internal/platform/http/server/server_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "internal/platform/http/wire/request_head.hpp"

namespace platform::http::detail {
namespace {

namespace beast = boost::beast;
using HostFault = HostCheck::Fault;
using ParseFault = HeadParser::Fault;

struct Parsed {
  ParseFault parse = ParseFault::kNone;
  HostFault host = HostFault::kNone;
  bool done = false;
  bool chunked = false;  // the server's framing of the body
  std::string method;
  std::string target;
  int version = 0;
  std::vector<std::string> fields;
};

// Reads a whole head as the server does: the request parser, then the
// server's host rules over what it read.
Parsed parseHead(const std::string& head) {
  RequestHeadParser p(1 << 20);
  p.Reset();
  p.Feed(head);
  Parsed out;
  out.parse = p.Failure();
  out.done = p.Done();
  if (!out.done) {
    return out;
  }
  const ParsedRequestHead& h = p.Head();
  HostCheck hosts;
  for (std::size_t i = 0; i < h.size(); ++i) {
    hosts.Field(h[i].name, h[i].value);
    out.fields.push_back(std::string(h[i].name) + "=" + std::string(h[i].value));
  }
  out.host = hosts.End(h.Method(), h.version);
  out.chunked = h.framing.kind == BodyFraming::Kind::kChunked;
  out.method = h.Method();
  out.target = h.Target();
  out.version = h.version;
  return out;
}

// What Beast's own request parser makes of the same head.
beast::error_code genericVerdict(const std::string& head) {
  beast::http::request_parser<beast::http::empty_body> p;
  p.eager(false);
  p.body_limit(boost::none);
  beast::error_code ec;
  p.put(boost::asio::buffer(head), ec);
  if (!ec && !p.is_header_done()) {
    ec = beast::http::error::need_more;
  }
  return ec;
}

// Heads the generic parser takes and the server refuses, each with the
// reason: a message whose end or whose destination two readers could see
// differently must not be passed on. The framing ones the request parser
// refuses itself, the host ones the server's check.
TEST(ServerParser, RefusesWhatTheGenericParserLetsThrough) {
  struct Case {
    std::string why;
    std::string head;
    ParseFault parse = ParseFault::kNone;
    HostFault host = HostFault::kNone;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 names its host", "GET / HTTP/1.1\r\n\r\n", ParseFault::kNone, HostFault::kMissingHost},
      {"two hosts: which one routes is up to the reader", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       ParseFault::kNone, HostFault::kManyHosts},
      {"a host with a byte no host name holds (space)", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       ParseFault::kNone, HostFault::kBadHost},
      {"a host with a byte no host name holds (slash)", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
       ParseFault::kNone, HostFault::kBadHost},
      {"a host with a byte no host name holds (quote)", "GET / HTTP/1.1\r\nHost: \"a\"\r\n\r\n",
       ParseFault::kNone, HostFault::kBadHost},
      {"a bad host among two", "GET / HTTP/1.1\r\nHost: a\r\nHost: a/b\r\n\r\n", ParseFault::kNone,
       HostFault::kBadHost},
      {"a coding that is not chunked: the end of the body is not known",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", ParseFault::kTransferEncoding},
      {"chunked after another coding: that coding would reach the upstream as content",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       ParseFault::kTransferEncoding},
      {"chunked twice: no sender applies it twice, and the generic parser then reads no body",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       ParseFault::kTransferEncoding},
      {"an empty coding list", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \r\n\r\n",
       ParseFault::kTransferEncoding},
      {"chunked in two fields after another coding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       ParseFault::kTransferEncoding},
      {"a length after a coding that is not chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
       ParseFault::kTransferEncoding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(genericVerdict(c.head))
        << "the generic parser refuses it too: " << genericVerdict(c.head).message();
    const Parsed got = parseHead(c.head);
    EXPECT_EQ(got.parse, c.parse);
    EXPECT_EQ(got.host, c.host);
    EXPECT_TRUE(got.parse != ParseFault::kNone || got.host != HostFault::kNone) << "not refused";
  }
}

// Heads without an ambiguity pass as they do the generic parser, and a
// head fills in the request's line and its fields as they came.
TEST(ServerParser, AcceptsWhatIsUnambiguous) {
  struct Case {
    std::string name;
    std::string head;
    bool chunked = false;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 with a host", "GET /p?q HTTP/1.1\r\nHost: a.example:8080\r\nX-A: 1\r\n\r\n"},
      {"HTTP/1.0 without a host", "GET / HTTP/1.0\r\n\r\n"},
      {"CONNECT names its host in the target", "CONNECT a.example:443 HTTP/1.1\r\n\r\n"},
      {"chunked alone", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"chunked in any case", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", true},
      {"chunked with white space and an empty element",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , chunked\t\r\n\r\n", true},
      {"an IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n"},
      {"a registered name's sub-delimiters and escapes",
       "GET / HTTP/1.1\r\nHost: a-b_c~%41!$&'()*+,;=\r\n\r\n"},
      {"a length alone", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(genericVerdict(c.head));
    const Parsed got = parseHead(c.head);
    EXPECT_EQ(got.parse, ParseFault::kNone) << HeadParser::Describe(got.parse);
    EXPECT_EQ(got.host, HostFault::kNone);
    EXPECT_TRUE(got.done);
    EXPECT_EQ(got.chunked, c.chunked);
  }

  // What a head's line and fields fill in, in the order they came.
  const Parsed got = parseHead("GET /p?q HTTP/1.1\r\nHost: a.example\r\nX-A: 1\r\nx-a: 2\r\n\r\n");
  ASSERT_TRUE(got.done);
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/p?q");
  EXPECT_EQ(got.version, 11);
  EXPECT_EQ(got.fields, (std::vector<std::string>{"Host=a.example", "X-A=1", "x-a=2"}));
}

// What the generic parser refuses stays refused: a length beside a coding,
// and versions other than 1.0 and 1.1.
TEST(ServerParser, WhatTheGenericParserRefusesStaysRefused) {
  for (const std::string head : {
           "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
           "GET / HTTP/1.2\r\nHost: a\r\n\r\n",
           "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       }) {
    SCOPED_TRACE(head);
    ASSERT_TRUE(genericVerdict(head));
    const Parsed got = parseHead(head);
    EXPECT_NE(got.parse, ParseFault::kNone);
    EXPECT_FALSE(got.done);
  }
}

}  // namespace
}  // namespace platform::http::detail
