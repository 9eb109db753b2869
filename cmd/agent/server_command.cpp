#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cmd/agent/commands.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/defer/defer.hpp"
#include "internal/platform/flag/flag.hpp"
#include "internal/platform/http/server/server.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/service/service.hpp"
#include "internal/platform/signal/signal.hpp"
#include "internal/reverseproxy/adapter/http/proxy.hpp"
#include "internal/reverseproxy/adapter/storage/file/store.hpp"
#include "internal/reverseproxy/application/service.hpp"

namespace agent {

namespace {

namespace asio = boost::asio;

constexpr int kMappedBlock = 128 * 1024;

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

// Names under which tunnels are kept in the service manager's descriptor
// store, one name per pair: "tunnel-<pid>-<n>".
constexpr std::string_view kTunnelPrefix = "tunnel-";
// How long the exit waits at most for the manager to have taken every
// pair; never past the shutdown's own deadline.
constexpr auto kStoreBarrierTimeout = std::chrono::milliseconds(1000);

// The service manager's descriptor store, as the server's tunnel store: each
// pair goes in under a name of its own. A store that refuses one (full, or
// the send fails) refuses the rest too, and says so in one log line.
class DescriptorStore final : public platform::http::TunnelStore {
 public:
  DescriptorStore(platform::service::Notifier notifier, std::size_t maxPairs)
      : notifier_(std::move(notifier)),
        maxPairs_(maxPairs),
        prefix_(std::string(kTunnelPrefix) + std::to_string(::getpid()) + "-") {}

  void Keep(int a, int b) override {
    std::lock_guard lock(mu_);
    if (refused_) {
      return;
    }
    if (kept_ >= maxPairs_) {
      refuse("descriptor store full");
      return;
    }
    const int pair[2] = {a, b};
    if (auto err = notifier_.Store(pair, prefix_ + std::to_string(kept_ + 1))) {
      refuse(err.Message());
      return;
    }
    ++kept_;
  }

  // Waits until the manager has taken every pair kept, so that none is in
  // flight when the process ends. The wait holds no lock: a tunnel handing
  // on late is not held up by it (the notifier serves both at once).
  void Settle(std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard lock(mu_);
      if (kept_ == 0) {
        return;
      }
    }
    const auto left =
        std::chrono::floor<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto err = notifier_.Barrier(std::clamp(left, std::chrono::milliseconds(0), kStoreBarrierTimeout))) {
      platform::log::Print("tunnel hand-over: " + err.Message() + "; the store may lack tunnels kept");
    }
  }

  // Drops what a previous process kept under names: those pairs are this
  // process's now, or closed. After a failed removal the rest stay in the
  // store as well (its next start gets them again), in one log line.
  void Drop(std::span<const std::string> names) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (auto err = notifier_.Remove(names[i])) {
        platform::log::Print("tunnel hand-over: " + err.Message() + "; " + std::to_string(names.size() - i) +
                             " tunnels taken over stay in the store");
        return;
      }
    }
  }

 private:
  void refuse(const std::string& why) {
    refused_ = true;
    platform::log::Print("tunnel hand-over: " + why + "; the remaining tunnels end");
  }

  platform::service::Notifier notifier_;
  std::size_t maxPairs_;
  std::string prefix_;
  std::mutex mu_;  // guards what follows
  std::size_t kept_ = 0;
  bool refused_ = false;
};

// The store for tunnels, when the service manager offers one: NOTIFY_SOCKET
// names its socket, and FDSTORE (where the manager sets it) the descriptors
// it keeps at most. Both variables are removed.
std::unique_ptr<DescriptorStore> descriptorStore() {
  const char* maxText = std::getenv("FDSTORE");
  std::size_t maxPairs = std::numeric_limits<std::size_t>::max();
  if (maxText != nullptr) {
    std::size_t n = 0;
    std::string_view t(maxText);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    maxPairs = ec == std::errc() && end == t.data() + t.size() ? n / 2 : 0;
  }
  ::unsetenv("FDSTORE");
  auto notifier = platform::service::Notifier::FromEnvironment();
  if (!notifier) {
    platform::log::Print("tunnel hand-over: " + notifier.error().Message() + "; tunnels end at exit");
    return nullptr;
  }
  if (!*notifier || maxPairs == 0) {
    return nullptr;
  }
  return std::make_unique<DescriptorStore>(std::move(**notifier), maxPairs);
}

// What a service manager passed at start: the listening socket (-1: none),
// and tunnels a previous process handed on.
struct Inherited {
  int listener = -1;
  std::vector<std::array<int, 2>> tunnels;
  // Every tunnel name seen, for the store to drop: the pairs are ours now,
  // or closed (a socket missing or not connected: those beyond tunnels).
  std::vector<std::string> tunnelNames;
  std::size_t unrecognised = 0;  // descriptors closed: no tunnel and no listener
};

// The descriptors passed are ours only when LISTEN_PID names this process.
// Without tunnels among them, exactly one is expected, a listening stream
// socket at descriptor 3. With tunnels (named kTunnelPrefix...), at most one
// listening socket may come beside them; each name must hold two connected
// sockets, and anything else is closed.
platform::Result<Inherited> inheritedSockets() {
  using platform::service::Kind;
  auto set = platform::service::TakePassed();
  Inherited out;
  if (set.count.empty()) {
    return out;
  }
  auto isTunnel = [](const platform::service::Passed& p) { return p.name.starts_with(kTunnelPrefix); };
  if (std::none_of(set.fds.begin(), set.fds.end(), isTunnel)) {
    if (set.count != "1") {
      return platform::Fail(
          platform::Error::New("socket activation: want 1 listening socket, got " + set.count));
    }
    if (set.fds.front().kind != Kind::kListening) {
      return platform::Fail(
          platform::Error::New("socket activation: descriptor 3 is not a listening stream socket"));
    }
    out.listener = set.fds.front().fd;
    return out;
  }
  std::map<std::string, std::vector<platform::service::Passed>> pairs;
  std::vector<int> listeners;
  for (auto& p : set.fds) {
    if (isTunnel(p)) {
      pairs[p.name].push_back(p);
    } else if (p.kind == Kind::kListening) {
      listeners.push_back(p.fd);
    } else {
      ++out.unrecognised;
      ::close(p.fd);
    }
  }
  if (listeners.size() > 1) {
    return platform::Fail(platform::Error::New("socket activation: want 1 listening socket, got " +
                                               std::to_string(listeners.size())));
  }
  if (!listeners.empty()) {
    out.listener = listeners.front();
  }
  for (auto& [name, fds] : pairs) {
    out.tunnelNames.push_back(name);
    if (fds.size() == 2 && fds[0].kind == Kind::kConnected && fds[1].kind == Kind::kConnected) {
      out.tunnels.push_back({fds[0].fd, fds[1].fd});
      continue;
    }
    for (const auto& p : fds) {
      ::close(p.fd);
    }
  }
  return out;
}

// One line for what a take-over closed, if anything: the broken pairs, the
// other descriptors, and of the good pairs those the server did not resume.
void logTakeOver(const Inherited& inherited, std::size_t resumed) {
  std::string line;
  auto part = [&line](std::size_t n, const char* what) {
    if (n == 0) {
      return;
    }
    line += line.empty() ? "socket activation: closed " : ", ";
    line += std::to_string(n);
    line += what;
  };
  part(inherited.tunnelNames.size() - inherited.tunnels.size(), " broken tunnels");
  part(inherited.unrecognised, " descriptors that are neither a listener nor a tunnel");
  part(inherited.tunnels.size() - resumed, " tunnels over the connection limit");
  if (!line.empty()) {
    platform::log::Print(line);
  }
}

// Waits on the main thread's event loop for the first signal, then shuts the
// server down; the tunnels it hands on are in the store before it returns.
platform::http::Task<platform::Error> serveUntilSignal(platform::signal::Watch& signals,
                                                       platform::http::Server& server,
                                                       DescriptorStore* store) {
  co_await signals.Wait();
  const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  platform::Error err = co_await server.Shutdown(kShutdownTimeout);
  if (store != nullptr) {
    store->Settle(deadline);
  }
  if (err) {
    co_return platform::Error::Wrap("graceful shutdown failed", err);
  }
  co_return platform::Error{};
}

}  // namespace

platform::Error runServer(const std::vector<std::string>& args) {
  platform::flag::FlagSet flags("agent");
  const std::string& db = flags.String("db", "./routes.json", "route file path");
  const std::string& listen = flags.String("listen", ":8080", "HTTP listen address");
  if (auto err = flags.Parse(args)) {
    return err;
  }
  if (auto err = platform::http::CheckListenPort(listen)) {
    return err;
  }
  // Blocks of this size and more (what long heads take) are mapped on
  // their own and go back to the system when freed. By default the
  // allocator raises that size to the largest block freed so far, and a
  // burst of long heads would then leave the heaps of every thread large.
  mallopt(M_MMAP_THRESHOLD, kMappedBlock);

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
  const platform::http::TransportSettings transport;
  auto proxy = reverseproxy::adapter::http::Proxy::New(platform::Context::Background(), service, transport);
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

  auto inherited = inheritedSockets();
  if (!inherited) {
    return inherited.error();
  }
  // Tunnels that do not get going are closed on every way out.
  platform::Defer closeTunnels([&inherited] {
    for (const auto& pair : inherited->tunnels) {
      ::close(pair[0]);
      ::close(pair[1]);
    }
  });
  auto fdStore = descriptorStore();

  raiseDescriptorLimit();
  platform::http::ServerSettings settings;
  settings.addr = listen;
  settings.listenFd = inherited->listener;
  settings.tunnelStore = fdStore.get();
  settings.idleUpstreams = transport.maxIdleTotal;
  platform::http::Server server(settings, **proxy);
  // Upstream connections kept idle stay within what the connection cap
  // left for them (fewer than asked for under a small limit), so that
  // accepts and dials at the cap find descriptors.
  (*proxy)->KeepIdleUpstreamsWithin(server.IdleUpstreamRoom());

  logTakeOver(*inherited, server.ResumeTunnels(inherited->tunnels));
  inherited->tunnels.clear();  // the server's now

  platform::log::Print("reverse proxy listening on " + listen + " with database " + db);
  if (auto err = server.Serve()) {
    return err;
  }
  // Only now that they run: a start that fails leaves them in the store.
  if (fdStore) {
    fdStore->Drop(inherited->tunnelNames);
  }

  platform::Error result;
  asio::co_spawn(loop, serveUntilSignal(*signals, server, fdStore.get()),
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
