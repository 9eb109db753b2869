// The agent executable: "agent proxy ..." changes the route file, anything
// else runs the server.

#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/agent/commands.hpp"
#include "internal/platform/log/log.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "proxy") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (platform::Error err = agent::runProxyCommand(rest)) {
      std::string line = "error: " + err.Message() + "\n";
      // One write so the line stays whole; a failure to report is not reportable.
      [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      return 2;
    }
    return 0;
  }
  if (platform::Error err = agent::runServer(args)) {
    platform::log::Fatal(err.Message());
  }
  return 0;
}
