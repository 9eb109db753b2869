#include "cmd/agent/commands.hpp"

namespace agent {

// The server command is not built yet; it refuses to start rather than
// pretend to serve.
platform::Error runServer(const std::vector<std::string>&) {
  return platform::Error::New("server command not available in this build yet");
}

}  // namespace agent
