#include "internal/platform/http/server/server_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace platform::http::detail {
namespace {

namespace beast = boost::beast;
using Fault = RequestParser::Fault;

struct Parsed {
  Fault fault = Fault::kNone;
  beast::error_code ec;
  bool headerDone = false;
  bool chunked = false;  // the server's framing of the body
};

// Puts a whole head into the server's parser, as the server does with a
// head that came whole (no head budget), and keeps the fields as it does.
Parsed parseHead(const std::string& head, Request& req) {
  RequestParser p(req, nullptr);
  p.body_limit(boost::none);
  p.Source(head, 0, /*keep=*/true);
  Parsed out;
  const std::size_t used = p.put(boost::asio::buffer(head), out.ec);
  out.fault = p.Failure();
  out.headerDone = p.is_header_done();
  out.chunked = p.Chunked();
  // The fields view the input until the header keeps its own copy.
  if (!out.ec && out.headerDone) {
    EXPECT_TRUE(req.header.Keep(std::string_view(head).substr(0, used)));
  } else {
    req.header.clear();
  }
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
// differently must not be passed on.
TEST(ServerParser, RefusesWhatTheGenericParserLetsThrough) {
  struct Case {
    std::string why;
    std::string head;
    Fault want;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 names its host", "GET / HTTP/1.1\r\n\r\n", Fault::kMissingHost},
      {"two hosts: which one routes is up to the reader", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       Fault::kManyHosts},
      {"a host with a byte no host name holds (space)", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       Fault::kBadHost},
      {"a host with a byte no host name holds (slash)", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
       Fault::kBadHost},
      {"a host with a byte no host name holds (quote)", "GET / HTTP/1.1\r\nHost: \"a\"\r\n\r\n",
       Fault::kBadHost},
      {"a coding that is not chunked: the end of the body is not known",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", Fault::kFraming},
      {"chunked after another coding: that coding would reach the upstream as content",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Fault::kFraming},
      {"chunked twice: no sender applies it twice, and the generic parser then reads no body",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", Fault::kFraming},
      {"an empty coding list", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \r\n\r\n", Fault::kFraming},
      {"chunked in two fields after another coding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       Fault::kFraming},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(genericVerdict(c.head))
        << "the generic parser refuses it too: " << genericVerdict(c.head).message();
    Request req;
    const Parsed got = parseHead(c.head, req);
    EXPECT_EQ(got.fault, c.want);
    EXPECT_TRUE(got.ec) << "refused without an error";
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
    Request req;
    const Parsed got = parseHead(c.head, req);
    EXPECT_EQ(got.fault, Fault::kNone);
    EXPECT_FALSE(got.ec) << got.ec.message();
    EXPECT_TRUE(got.headerDone);
    EXPECT_EQ(got.chunked, c.chunked);
  }

  // What a head's line and fields fill in, in the order they came.
  Request req;
  ASSERT_FALSE(parseHead("GET /p?q HTTP/1.1\r\nHost: a.example\r\nX-A: 1\r\nx-a: 2\r\n\r\n", req).ec);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/p?q");
  EXPECT_EQ(req.version, 11U);
  std::vector<std::string> fields;
  for (const auto& f : req.header) {
    fields.push_back(std::string(f.name) + "=" + std::string(f.value));
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"Host=a.example", "X-A=1", "x-a=2"}));
}

// What the generic parser refuses itself stays refused: a length beside a
// coding, and versions other than 1.0 and 1.1 (which the server checks as
// well, in case the generic parser ever takes them).
TEST(ServerParser, WhatTheGenericParserRefusesStaysRefused) {
  for (const std::string head : {
           "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
           "GET / HTTP/1.2\r\nHost: a\r\n\r\n",
           "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       }) {
    SCOPED_TRACE(head);
    ASSERT_TRUE(genericVerdict(head));
    Request req;
    const Parsed got = parseHead(head, req);
    EXPECT_TRUE(got.ec);
    EXPECT_FALSE(got.headerDone);
  }
}

}  // namespace
}  // namespace platform::http::detail
