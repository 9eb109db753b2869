// The server's registry of live connections and its end-of-burst signal.

#include <gtest/gtest.h>

#include <vector>

#include "internal/platform/http/server/server_conn.hpp"

namespace {

using platform::http::detail::ServerConn;
using platform::http::detail::ServerCore;

// Opens n entries (the registry keeps weak references only, so empty ones do).
std::vector<std::uint64_t> open(ServerCore& core, std::size_t n) {
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < n; ++i) {
    ids.push_back(core.Track(std::shared_ptr<ServerConn>{}));
  }
  return ids;
}

TEST(ServerCore, BurstEndIsSignalledOnceWhenABigBurstFallsToAQuarter) {
  ServerCore core;
  int signals = 0;
  core.onBurstEnd = [&] { ++signals; };

  // A peak below the burst size never signals.
  auto small = open(core, ServerCore::kBurstConnections - 1);
  for (auto id : small) {
    core.Untrack(id);
  }
  EXPECT_EQ(signals, 0);

  auto ids = open(core, 400);
  std::size_t closed = 0;
  for (; closed < 299; ++closed) {
    core.Untrack(ids[closed]);
  }
  EXPECT_EQ(signals, 0) << "101 of 400 still open";
  core.Untrack(ids[closed++]);
  EXPECT_EQ(signals, 1) << "100 of 400 open: a quarter";
  for (; closed < ids.size(); ++closed) {
    core.Untrack(ids[closed]);
  }
  EXPECT_EQ(signals, 1) << "the rest of the same burst does not signal again";

  // A new burst signals again.
  auto again = open(core, 300);
  for (auto id : again) {
    core.Untrack(id);
  }
  EXPECT_EQ(signals, 2);
  EXPECT_TRUE(core.conns.empty());
}

}  // namespace
