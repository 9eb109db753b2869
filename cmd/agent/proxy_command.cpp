// The route command: agent proxy [-db path] <add|update|edit> hostname port.

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/agent/commands.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/defer/defer.hpp"
#include "internal/platform/flag/flag.hpp"
#include "internal/platform/unicode/text.hpp"
#include "internal/reverseproxy/adapter/storage/file/store.hpp"
#include "internal/reverseproxy/application/service.hpp"

namespace agent {

platform::Error runProxyCommand(const std::vector<std::string>& args) {
  platform::flag::FlagSet flags("proxy");
  const std::string& db = flags.String("db", "./routes.json", "route file path");
  if (platform::Error err = flags.Parse(args)) {
    return err;
  }

  const std::vector<std::string>& rest = flags.Args();
  if (rest.empty()) {
    return platform::Error::New("usage: agent proxy [-db path] <add|update|edit> hostname port");
  }

  auto store = reverseproxy::adapter::storage::file::New(db);
  if (!store) {
    return store.error();
  }
  // The store's Close has nothing to report that could change the outcome.
  platform::Defer closeStore([&] { (*store)->Close(); });

  reverseproxy::application::Service service = reverseproxy::application::NewService(**store);

  const std::string& word = rest[0];
  if (word != "add" && word != "update" && word != "edit") {
    return platform::Error::New("unknown proxy command " + platform::unicode::Quote(word) +
                                "; use add, update, or edit");
  }
  if (rest.size() != 3) {
    return platform::Error::New("usage: agent proxy " + word + " hostname port");
  }

  auto port = reverseproxy::application::ParsePort(rest[2]);
  if (!port) {
    return port.error();
  }

  // Declared after the store, so released before it.
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(10));
  platform::Defer release([&cancel] { cancel(); });

  platform::Error err =
      word == "add" ? service.Add(ctx, rest[1], *port) : service.Update(ctx, rest[1], *port);
  if (err) {
    return err;
  }

  std::string line = "proxy route " + rest[1] + " -> 127.0.0.1:" + std::to_string(*port) + "\n";
  // The route is stored; a failure to tell about it changes nothing.
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
  return {};
}

}  // namespace agent
