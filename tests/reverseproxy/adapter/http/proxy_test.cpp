/*
 * Checks how a proxy is built from the routes that a reader lists. A fake reader hands Proxy::New
 * a prepared result, and the tests look at whether construction succeeds and which error comes
 * back. A failure of the reader is passed on unchanged, while a bad route gets a new message that
 * names its hostname.
 */
#include "internal/reverseproxy/adapter/http/proxy.hpp"

#include <gtest/gtest.h>

namespace reverseproxy::adapter::http {
namespace {

// The result is copied out on each call, so one reader can serve several constructions, and it can
// be replaced between them.
struct FakeReader : ports::RouteReader {
  platform::Result<std::vector<ports::Route>> result;
  int calls = 0;
  platform::Result<std::vector<ports::Route>> List(const platform::Context&) override {
    ++calls;
    return result;
  }
};

TEST(ProxyNew, ReturnsTheReadersErrorItself) {
  FakeReader reader;
  const platform::Error failure = platform::Error::New("read route file: boom");
  reader.result = platform::Fail(failure);
  auto p = Proxy::New(platform::Context::Background(), reader);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), failure);
  EXPECT_EQ(reader.calls, 1);
}

TEST(ProxyNew, RefusesAnInvalidListedRoute) {
  const std::pair<ports::Route, std::string> cases[] = {
      {{"x..y", 80}, "invalid persisted route x..y: hostname contains an invalid label"},
      {{"ok.example", 0}, "invalid persisted route ok.example: port must be between 1 and 65535"},
      {{"", 80}, "invalid persisted route : hostname must not be empty"},
  };
  for (const auto& [route, want] : cases) {
    FakeReader reader;
    // A valid route comes first, so the error shows that checking goes on past the first entry.
    reader.result = std::vector<ports::Route>{{"fine.example", 8080}, route};
    auto p = Proxy::New(platform::Context::Background(), reader);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), want);
    EXPECT_FALSE(p.error().Unwrap());  // the cause is not kept
  }
}

TEST(ProxyNew, AcceptsNoRoutesAndDuplicates) {
  FakeReader reader;
  reader.result = std::vector<ports::Route>{};
  EXPECT_TRUE(Proxy::New(platform::Context::Background(), reader));
  reader.result = std::vector<ports::Route>{{"a.example", 1}, {"a.example", 2}};
  EXPECT_TRUE(Proxy::New(platform::Context::Background(), reader));
}

}  // namespace
}  // namespace reverseproxy::adapter::http
