#pragma once
// The two commands of the agent executable.

#include <string>
#include <vector>

#include "internal/platform/errors/error.hpp"

namespace agent {

// The route command: the arguments after the word "proxy".
platform::Error runProxyCommand(const std::vector<std::string>& args);
// The server command: every argument after the program name.
platform::Error runServer(const std::vector<std::string>& args);

}  // namespace agent
