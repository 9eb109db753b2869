// Heads passed on as the bytes that came must read exactly as if every
// field were written anew from its name and value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/wire/header.hpp"
#include "internal/platform/http/wire/response_head.hpp"
#include "internal/platform/http/wire/wire.hpp"

namespace platform::http::wire {
namespace {

// A header received as the transport receives one: the lines parsed where
// they lie, the head kept with its fields from the parser's index. Taken
// field by field (as the server takes a request's), it must be the same.
Header received(std::string_view lines) {
  std::string in = "HTTP/1.1 200 OK\r\n" + std::string(lines) + "\r\n";
  ResponseHeadParser p(1 << 16);
  p.Reset(false);
  p.ReadInPlace({in.data(), in.size()});
  EXPECT_TRUE(p.Done()) << lines;
  const ResponseHead& head = p.Head();
  Header h;
  EXPECT_TRUE(h.Receive(head.Bytes(), head.Index(), 0, nullptr));
  Header byField;
  EXPECT_TRUE(byField.Receive(0, nullptr));
  for (std::size_t i = 0; i < head.size(); ++i) {
    byField.AddReceived(in, head[i].name, head[i].value);
  }
  EXPECT_TRUE(byField.Keep(head.Bytes()));
  EXPECT_EQ(h.Received(), head.Bytes());
  EXPECT_EQ(byField.Received(), head.Bytes());
  EXPECT_EQ(h.size(), byField.size());
  for (std::size_t i = 0; i < std::min(h.size(), byField.size()); ++i) {
    EXPECT_EQ(h.begin()[i].name, byField.begin()[i].name);
    EXPECT_EQ(h.begin()[i].value, byField.begin()[i].value);
    // Both are lines of the kept bytes alike.
    EXPECT_EQ(ReceivedLine(h.Received(), h.begin()[i]) == nullptr,
              ReceivedLine(byField.Received(), byField.begin()[i]) == nullptr);
  }
  return h;
}

// What the writers wrote before they passed lines on: each field anew.
template <class Keep>
std::string oneByOne(const Header& h, Keep keep) {
  std::string out;
  for (const auto& f : h) {
    if (keep(f)) {
      AppendField(out, f.name, f.value);
    }
  }
  return out;
}

std::string sliced(const Header& h, const std::vector<std::string_view>& cut) {
  auto keep = [&](const Header::Field& f) {
    for (auto c : cut) {
      if (EqualFold(f.name, c)) {
        return false;
      }
    }
    return true;
  };
  std::string out = "x";  // what is there stays
  EXPECT_TRUE(AppendFields(out, h, keep, [&](const Header::Field& f) {
    AppendField(out, f.name, f.value);
    return true;
  }));
  EXPECT_EQ(out, "x" + oneByOne(h, keep));
  return out.substr(1);
}

// Lines in the form a field is written in, lines in other forms, folded
// values, empty values; fields cut at the start, in the middle and at the
// end; none left at all.
TEST(WireFields, ReceivedLinesReadAsWrittenAnew) {
  struct Case {
    std::string_view lines;
    std::vector<std::string_view> cut;
  } cases[] = {
      {"", {}},
      {"A: 1\r\nB: 2\r\nC: 3\r\n", {}},
      {"A: 1\r\nB: 2\r\nC: 3\r\n", {"A"}},
      {"A: 1\r\nB: 2\r\nC: 3\r\n", {"b"}},
      {"A: 1\r\nB: 2\r\nC: 3\r\n", {"C"}},
      {"A: 1\r\nB: 2\r\nC: 3\r\n", {"A", "C"}},
      {"A: 1\r\nB: 2\r\nC: 3\r\n", {"A", "B", "C"}},
      {"A: 1\r\nB: 2\r\nA: 3\r\nB: 4\r\n", {"B"}},
      {"A:1\r\nB:  2\r\nC: 3 \r\nD:\t4\r\nE: 5\r\n", {}},
      {"A:1\r\nB:  2\r\nC: 3 \r\nD:\t4\r\nE: 5\r\n", {"C"}},
      {"A: \r\nB:\r\nC:  \r\nD: d\r\n", {}},
      {"A: 1\r\nF: a\r\n b\r\n c\r\nB: 2\r\n", {}},
      {"A: 1\r\nF: a\r\n b\r\n c\r\nB: 2\r\n", {"A"}},
      {"A: 1\r\nF:\r\n b\r\nB: 2\r\n", {}},
      {"A: 1\r\nF: a \r\n\t b \r\nB: 2\r\n", {"B"}},
      {"Server: s\r\nDate: d\r\nContent-Length: 100\r\nConnection: keep-alive\r\nETag: \"e\"\r\n",
       {"content-length", "connection"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    Header h = received(c.lines);
    sliced(h, c.cut);
  }
}

// A field the proxy changed or added is written from its name and value,
// wherever it stands among the lines that came.
TEST(WireFields, ChangedAndAddedFieldsWrittenAnew) {
  Header h = received("A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n");
  h.Set("b", "two");
  h.Add("E", "5");
  h.Add("F", "a\r\nInjected: 1");
  EXPECT_EQ(sliced(h, {}), "A: 1\r\nb: two\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: a  Injected: 1\r\n");
  EXPECT_EQ(sliced(h, {"C"}), "A: 1\r\nb: two\r\nD: 4\r\nE: 5\r\nF: a  Injected: 1\r\n");
  // A copy has no bytes that came: every field is written anew.
  const Header copy = h;
  EXPECT_EQ(sliced(copy, {"A"}), sliced(h, {"A"}));
  // Fields moved over stay lines of the bytes that came.
  Header moved = std::move(h);
  EXPECT_EQ(sliced(moved, {"E"}), "A: 1\r\nb: two\r\nC: 3\r\nD: 4\r\nF: a  Injected: 1\r\n");
}

// Many heads of every form, every field cut or kept at random.
TEST(WireFields, RandomHeadsReadAsWrittenAnew) {
  std::mt19937 rng(31);
  const std::string_view names[] = {"A", "Bb", "Server", "Date", "X-Long-Name"};
  const std::string_view seps[] = {": ", ":", ":  ", ":\t", ": \t"};
  const std::string_view values[] = {"", "1", "a b", "text/plain; charset=utf-8", "\"e\""};
  const std::string_view ends[] = {"", "", "", " ", "\t"};
  for (int round = 0; round < 2000; ++round) {
    std::string lines;
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      lines.append(names[rng() % 5]).append(seps[rng() % 5]).append(values[rng() % 5]);
      lines.append(ends[rng() % 5]).append("\r\n");
      if (rng() % 6 == 0) {
        lines.append(rng() % 2 ? " " : "\t").append(values[1 + rng() % 4]).append("\r\n");
      }
    }
    SCOPED_TRACE(lines);
    Header h = received(lines);
    std::vector<std::string_view> cut;
    for (auto name : names) {
      if (rng() % 3 == 0) {
        cut.push_back(name);
      }
    }
    if (rng() % 4 == 0) {
      h.Set(names[rng() % 5], "set");
    }
    if (rng() % 4 == 0) {
      h.Add(names[rng() % 5], "added");
    }
    sliced(h, cut);
  }
}

// A write that fails stops the fields there, and the caller learns it.
TEST(WireFields, FailedWriteStops) {
  Header h = received("A: 1\r\nB: 2\r\n");
  h.Add("C", "3");
  h.Add("D", "4");
  std::string out;
  std::vector<std::string_view> given;
  EXPECT_FALSE(AppendFields(
      out, h, [](const Header::Field&) { return true; },
      [&](const Header::Field& f) {
        given.push_back(f.name);
        return false;
      }));
  EXPECT_EQ(out, "A: 1\r\nB: 2\r\n");
  EXPECT_EQ(given, std::vector<std::string_view>{"C"});
}

// The two writers with received heads: framing and hop fields cut, the
// server's framing and Date added, lines in other forms written anew.
TEST(WireFields, WritersPassReceivedLinesOn) {
  Header up =
      received("Server: s\r\nDate: d\r\nContent-Length: 5\r\nConnection: x\r\nETag:  \"e\"\r\nVary: a\r\n");
  std::string out;
  AppendResponseHead(out, 200, up, HeadFraming{.contentLength = 7, .close = true});
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nServer: s\r\nDate: d\r\nETag: \"e\"\r\nVary: a\r\n"
            "Content-Length: 7\r\nConnection: close\r\n\r\n");
  out.clear();
  AppendResponseHead(out, 103, up, HeadFraming{.final = false});
  EXPECT_EQ(out,
            "HTTP/1.1 103 Early Hints\r\nServer: s\r\nDate: d\r\nContent-Length: 5\r\nConnection: x\r\n"
            "ETag: \"e\"\r\nVary: a\r\n\r\n");
  // A head without Date gets the server's.
  Header noDate = received("A: 1\r\n");
  auto withDate = [](std::string_view date) {
    return "HTTP/1.1 204 No Content\r\nA: 1\r\nDate: " + std::string(date) + "\r\n\r\n";
  };
  const std::string before = withDate(HttpDate());
  out.clear();
  AppendResponseHead(out, 204, noDate, HeadFraming{});
  EXPECT_TRUE(out == before || out == withDate(HttpDate())) << out;

  Header req = received("Host: h\r\nA: 1\r\nContent-Length: 3\r\nB:  2\r\nC: 3\r\n");
  ASSERT_FALSE(WriteRequestHead(
      out,
      {.method = "POST", .target = "/", .host = "up", .header = &req, .body = true, .contentLength = 3}));
  EXPECT_EQ(out, "POST / HTTP/1.1\r\nHost: up\r\nA: 1\r\nB: 2\r\nC: 3\r\nContent-Length: 3\r\n\r\n");
  req.Add("Bad Name", "x");
  EXPECT_EQ(WriteRequestHead(out, {.method = "GET", .target = "/", .host = "up", .header = &req}).Message(),
            "http: invalid header field name \"Bad Name\"");
}

}  // namespace
}  // namespace platform::http::wire
