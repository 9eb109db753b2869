#pragma once
// A running agent with a temporary route file, for end-to-end tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/net.hpp"
#include "support/support.hpp"

namespace e2e {

class ProxyFixture : public ::testing::Test {
 protected:
  void Start(const std::vector<std::pair<std::string, std::uint16_t>>& routes) {
    testsupport::WriteFile(dir.file("routes.json"), testsupport::RouteFile(routes));
    port = testsupport::FreePort();
    agent = std::make_unique<testsupport::AgentProcess>(
        std::vector<std::string>{"-listen", "127.0.0.1:" + std::to_string(port), "-db",
                                 dir.file("routes.json")},
        dir.path(), port);
  }

  // Sends a request on a new connection and reads one response.
  std::string Send(const std::string& request, bool head = false) {
    int fd = testsupport::Dial(port);
    EXPECT_GE(fd, 0);
    testsupport::SendAll(fd, request);
    std::string r = testsupport::ReadResponse(fd, head);
    close(fd);
    return r;
  }

  testsupport::TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<testsupport::AgentProcess> agent;
};

}  // namespace e2e
