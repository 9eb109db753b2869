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
  // maxFiles, when non-zero, is the agent's limit of open descriptors.
  void start(const std::vector<std::pair<std::string, std::uint16_t>>& routes, unsigned maxFiles = 0) {
    testsupport::WriteFile(dir_.File("routes.json"), testsupport::RouteFile(routes));
    port_ = testsupport::FreePort();
    agent_ = std::make_unique<testsupport::AgentProcess>(
        std::vector<std::string>{"-listen", "127.0.0.1:" + std::to_string(port_), "-db",
                                 dir_.File("routes.json")},
        dir_.Path(), port_, maxFiles);
  }

  // Sends a request on a new connection and reads one response.
  std::string sendRequest(const std::string& request, bool head = false) {
    int fd = testsupport::Dial(port_);
    EXPECT_GE(fd, 0);
    testsupport::SendAll(fd, request);
    std::string r = testsupport::ReadResponse(fd, head);
    close(fd);
    return r;
  }

  testsupport::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::AgentProcess> agent_;
};

}  // namespace e2e
