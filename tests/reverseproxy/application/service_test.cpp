/*
 * Checks the application service and the port parser, the service over an in-memory store that
 * logs its calls. Each ServiceTest gets its own store with a service built on it; a test seeds the
 * store, calls the service, then compares the returned value, the stored routes or the call log.
 * The log shows in which form a route reached the store, and whether it got there at all. The
 * ParsePort tests need no store and work on text alone.
 */
#include "internal/reverseproxy/application/service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Context;
using platform::Error;
using reverseproxy::application::NewService;
using reverseproxy::application::ParsePort;
using reverseproxy::ports::ErrRouteAlreadyExists;
using reverseproxy::ports::ErrRouteNotFound;
using reverseproxy::ports::Route;

// An in-memory store that keeps the contract (context first, sentinels
// unwrapped) and records what it was asked.
class FakeStore : public reverseproxy::ports::RouteStore {
 public:
  std::vector<Route> routes;
  std::vector<std::string> calls;
  Error listError;  // returned by List when set

  // The call is logged before the context is checked, so even a call that fails on a cancelled
  // context leaves a trace.
  Error Add(const Context& ctx, const Route& route) override {
    calls.push_back("Add " + route.Hostname + " " + std::to_string(route.Port));
    if (Error err = ctx.Err()) {
      return err;
    }
    for (const Route& r : routes) {
      if (r.Hostname == route.Hostname) {
        return ErrRouteAlreadyExists;
      }
    }
    routes.push_back(route);
    return {};
  }
  Error Close() override {
    calls.push_back("Close");
    return {};
  }
  Error Delete(const Context&, std::string_view hostname) override {
    calls.push_back("Delete " + std::string(hostname));
    return {};
  }
  // A cancelled context wins over listError because it is checked first.
  platform::Result<std::vector<Route>> List(const Context& ctx) override {
    calls.push_back("List");
    if (Error err = ctx.Err()) {
      return platform::Fail(err);
    }
    if (listError) {
      return platform::Fail(listError);
    }
    return routes;
  }
  // Changes only the port of the matching entry, in place; an unknown hostname adds nothing.
  Error Update(const Context& ctx, const Route& route) override {
    calls.push_back("Update " + route.Hostname + " " + std::to_string(route.Port));
    if (Error err = ctx.Err()) {
      return err;
    }
    for (Route& r : routes) {
      if (r.Hostname == route.Hostname) {
        r.Port = route.Port;
        return {};
      }
    }
    return ErrRouteNotFound;
  }
};

class ServiceTest : public testing::Test {
 protected:
  // Must stay above service_: members are initialised in declaration order, and NewService
  // receives this store.
  FakeStore store_;
  reverseproxy::application::Service service_ = NewService(store_);
  Context ctx_ = Context::Background();
};

// Both spellings must arrive as example.com, otherwise the update would not find the added route.
// A false Error means success.
TEST_F(ServiceTest, AddAndUpdateStoreTheNormalisedRoute) {
  EXPECT_FALSE(service_.Add(ctx_, "  Example.COM. ", 8080));
  EXPECT_FALSE(service_.Update(ctx_, "EXAMPLE.com", 9090));
  EXPECT_EQ(store_.calls, (std::vector<std::string>{"Add example.com 8080", "Update example.com 9090"}));
  EXPECT_EQ(store_.routes, (std::vector<Route>{{"example.com", 9090}}));
}

// Add and Update must refuse each row with the same message. The empty log at the end proves the
// check runs before the store, since the fake logs even calls it then refuses.
TEST_F(ServiceTest, RefusedRouteNeverReachesTheStore) {
  struct Case {
    std::string hostname;
    std::uint16_t port;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"a_b.example", 80, "hostname contains invalid character '_'"},
           {"", 80, "hostname must not be empty"},
           {"1.2.3.4", 80, "hostname must be a DNS name no longer than 253 characters"},
           {"example.com", 0, "port must be between 1 and 65535"},
       }) {
    SCOPED_TRACE(c.hostname);
    EXPECT_EQ(service_.Add(ctx_, c.hostname, c.port).Message(), c.message);
    EXPECT_EQ(service_.Update(ctx_, c.hostname, c.port).Message(), c.message);
  }
  EXPECT_TRUE(store_.calls.empty());
}

// The clash with the seeded route is found only if the hostname is normalised first. The port
// staying 8080 shows that neither failed call wrote anything.
TEST_F(ServiceTest, SentinelsPassThroughUnchanged) {
  store_.routes = {{"example.com", 8080}};
  const Error exists = service_.Add(ctx_, "Example.COM.", 9090);
  EXPECT_EQ(exists, ErrRouteAlreadyExists);  // the very value, not a copy of its text
  const Error missing = service_.Update(ctx_, "other.example", 9090);
  EXPECT_EQ(missing, ErrRouteNotFound);
  EXPECT_EQ(store_.routes, (std::vector<Route>{{"example.com", 8080}}));
}

// Add names a new host and Update a seeded one, so neither sentinel could apply and only the
// cancelled context explains the failures.
TEST_F(ServiceTest, CancelledContextErrorPassesThrough) {
  store_.routes = {{"example.com", 8080}};
  auto [cancelled, cancel] = platform::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(service_.Add(cancelled, "new.example", 80), platform::ErrCanceled);
  EXPECT_EQ(service_.Update(cancelled, "example.com", 80), platform::ErrCanceled);
  const auto listed = service_.List(cancelled);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), platform::ErrCanceled);
  EXPECT_EQ(store_.routes, (std::vector<Route>{{"example.com", 8080}}));
}

TEST_F(ServiceTest, ListIsTheStoresAnswer) {
  store_.routes = {{"a.example", 1}, {"b.example", 65535}};
  // Calling through this reference stops the test from compiling if Service can no longer serve as
  // a RouteReader.
  reverseproxy::ports::RouteReader& reader = service_;
  const auto listed = reader.List(ctx_);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(*listed, store_.routes);

  store_.listError = Error::Wrap("read route file", Error::New("boom"));
  const auto failed = reader.List(ctx_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), store_.listError);
  // Two entries for two calls: a result is neither cached nor a failure retried.
  EXPECT_EQ(store_.calls, (std::vector<std::string>{"List", "List"}));
}

// Leading zeros are allowed without limit, so a parser cannot use the length of the text as its
// overflow check.
TEST(ParsePort, AcceptsDecimalPorts) {
  struct Case {
    std::string text;
    std::uint16_t want;
  };
  for (const Case& c : std::vector<Case>{
           {"80", 80}, {"1", 1}, {"65535", 65535}, {"080", 80}, {"0000000000000000000001", 1}}) {
    SCOPED_TRACE(c.text);
    const auto got = ParsePort(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// 18446744073709551696 is 2^64 + 80, which a wrapping 64-bit accumulator would take for port 80.
// The last two texts hold a non-ASCII Unicode digit, which must not count as a digit.
TEST(ParsePort, OneMessageForEveryFailure) {
  for (const std::string text :
       {"0", "00", "65536", "99999", "12345678901234567890123", "18446744073709551696", "", " 80", "80 ",
        "+80", "-80", "8_0", "0x50", "8a", "\u0668", "8\u0668"}) {
    SCOPED_TRACE(text);
    const auto got = ParsePort(text);
    ASSERT_FALSE(got.has_value()) << "accepted as " << *got;
    EXPECT_EQ(got.error().Message(), "port must be an integer between 1 and 65535");
  }
}

}  // namespace
