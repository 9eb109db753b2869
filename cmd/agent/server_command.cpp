#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cmd/agent/commands.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/defer/defer.hpp"
#include "internal/platform/flag/flag.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/signal/signal.hpp"
#include "internal/reverseproxy/adapter/http/proxy.hpp"
#include "internal/reverseproxy/adapter/storage/file/store.hpp"
#include "internal/reverseproxy/application/service.hpp"

namespace agent {

namespace {

namespace asio = boost::asio;

constexpr auto kShutdownTimeout = std::chrono::seconds(15);

// Raises the soft descriptor limit to the hard one, as servers do: a login
// shell's usual 1024 would otherwise cap the connections served. The
// server's connection cap follows whatever limit results.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) {
    return;
  }
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Waits on the main thread's event loop for the first signal, then shuts the
// server down. The server's own threads serve meanwhile.
platform::http::Task<platform::Error> serveUntilSignal(platform::signal::Watch& signals,
                                                       platform::http::Server& server) {
  co_await signals.Wait();
  platform::Error err = co_await server.Shutdown(kShutdownTimeout);
  if (err) {
    co_return platform::Error::Wrap("graceful shutdown failed", err);
  }
  co_return platform::Error{};
}

// The listening socket a service manager handed over (LISTEN_PID names this
// process, LISTEN_FDS counts the sockets from descriptor 3 on), or -1 when
// there is none. The variables are removed whatever they hold, so that no
// child process takes them for its own.
platform::Result<int> inheritedListener() {
  const char* pidText = std::getenv("LISTEN_PID");
  const std::string fds = std::getenv("LISTEN_FDS") ? std::getenv("LISTEN_FDS") : "";
  const bool ours = pidText != nullptr && std::to_string(::getpid()) == pidText;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!ours || fds.empty()) {
    return -1;
  }
  if (fds != "1") {
    return platform::Fail(platform::Error::New("socket activation: want 1 listening socket, got " + fds));
  }
  constexpr int kListenFd = 3;
  int listening = 0;
  int type = 0;
  socklen_t len = sizeof listening;
  socklen_t typeLen = sizeof type;
  if (::getsockopt(kListenFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
      ::getsockopt(kListenFd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || !listening ||
      type != SOCK_STREAM) {
    return platform::Fail(
        platform::Error::New("socket activation: descriptor 3 is not a listening stream socket"));
  }
  ::fcntl(kListenFd, F_SETFD, FD_CLOEXEC);
  return kListenFd;
}

// The -listen address's port must be decimal, 0 to 65535 (0: any free
// port): the resolver would also take a service name, and would wrap a
// larger number (65537 to port 1). An address without a port is left to the
// server, which says so.
platform::Error checkListenPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(']', colon) != std::string_view::npos) {
    return {};
  }
  std::string_view port = addr.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return platform::Error::New("listen tcp " + std::string(addr) + ": invalid port \"" + std::string(port) +
                                "\" (want a decimal number from 0 to 65535)");
  }
  return {};
}

}  // namespace

platform::Error runServer(const std::vector<std::string>& args) {
  platform::flag::FlagSet flags("agent");
  const std::string& db = flags.String("db", "./routes.json", "route file path");
  const std::string& listen = flags.String("listen", ":8080", "HTTP listen address");
  if (auto err = flags.Parse(args)) {
    return err;
  }
  if (auto err = checkListenPort(listen)) {
    return err;
  }

  // Released in reverse order on every way out: the server first (its
  // threads joined), then the signal watch (the default handling of the
  // signals returns), the proxy, the service, and last the store.
  auto store = reverseproxy::adapter::storage::file::Store::New(db);
  if (!store) {
    return store.error();
  }
  // Its Close cannot fail.
  platform::Defer closeStore([&store] { (*store)->Close(); });

  auto service = reverseproxy::application::NewService(**store);
  auto proxy = reverseproxy::adapter::http::Proxy::New(platform::Context::Background(), service);
  if (!proxy) {
    return proxy.error();
  }

  // The signals are taken from here on, before the listener opens, and
  // until the server is gone: a further signal never cuts its shutdown short.
  asio::io_context loop(1);
  auto signals = platform::signal::Watch::New(loop, {SIGINT, SIGTERM});
  if (!signals) {
    return signals.error();
  }

  auto inherited = inheritedListener();
  if (!inherited) {
    return inherited.error();
  }

  raiseDescriptorLimit();
  platform::http::ServerSettings settings;
  settings.addr = listen;
  settings.listenFd = *inherited;
  platform::http::Server server(settings, **proxy);

  platform::log::Print("reverse proxy listening on " + listen + " with database " + db);
  if (auto err = server.Serve()) {
    return err;
  }

  platform::Error result;
  asio::co_spawn(loop, serveUntilSignal(*signals, server),
                 [&result](std::exception_ptr e, platform::Error err) {
                   if (e) {
                     std::rethrow_exception(e);
                   }
                   result = std::move(err);
                 });
  loop.run();
  return result;
}

}  // namespace agent
