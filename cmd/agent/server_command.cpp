#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/agent/commands.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/flag/flag.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/signal/signal.hpp"
#include "internal/reverseproxy/adapter/http/proxy.hpp"
#include "internal/reverseproxy/adapter/storage/file/store.hpp"
#include "internal/reverseproxy/application/service.hpp"

namespace agent {

namespace {

constexpr auto shutdownTimeout = std::chrono::seconds(15);

// A queue of capacity one for the serving task's result, which the main
// task waits on together with the end of the signal context.
class resultChannel {
 public:
  void put(platform::Error err) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(err);
    }
    cv_.notify_all();
  }
  void wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  // Waits until a value arrives or stop() holds; returns the value if any.
  template <class Stop>
  std::optional<platform::Error> wait(Stop stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || stop(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<platform::Error> value_;
};

// Everything the serving thread touches. When the shutdown deadline passes
// the process ends right after runServer returns, with that thread possibly
// still inside the server; the state is then left alive on purpose instead
// of being destroyed under it.
struct serving {
  std::unique_ptr<reverseproxy::adapter::storage::file::Store> store;
  std::optional<reverseproxy::application::Service> service;
  std::unique_ptr<reverseproxy::adapter::http::Proxy> proxy;
  std::unique_ptr<platform::http::Server> server;
  resultChannel results;
  std::thread thread;
};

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
  if (!ours || fds.empty()) return -1;
  if (fds != "1") {
    return platform::Fail(platform::Error::New("socket activation: want 1 listening socket, got " + fds));
  }
  constexpr int fd = 3;
  int listening = 0;
  int type = 0;
  socklen_t len = sizeof listening;
  socklen_t typeLen = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || !listening || type != SOCK_STREAM) {
    return platform::Fail(
        platform::Error::New("socket activation: descriptor 3 is not a listening stream socket"));
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

platform::Error runServer(const std::vector<std::string>& args) {
  platform::flag::FlagSet flags("agent");
  const std::string& db = flags.String("db", "./routes.json", "route file path");
  const std::string& listen = flags.String("listen", ":8080", "HTTP listen address");
  if (auto err = flags.Parse(args)) return err;

  auto state = std::make_unique<serving>();
  auto store = reverseproxy::adapter::storage::file::Store::New(db);
  if (!store) return store.error();
  state->store = std::move(*store);
  // The store is closed on every way out from here; its Close cannot fail.
  struct closeStore {
    reverseproxy::adapter::storage::file::Store* s;
    ~closeStore() { s->Close(); }
  } storeCloser{state->store.get()};

  state->service.emplace(reverseproxy::application::NewService(*state->store));
  auto proxy = reverseproxy::adapter::http::Proxy::New(platform::Context::Background(), *state->service);
  if (!proxy) return proxy.error();
  state->proxy = std::move(*proxy);

  auto inherited = inheritedListener();
  if (!inherited) return inherited.error();

  platform::http::ServerSettings settings;
  settings.addr = listen;
  settings.listenFd = *inherited;
  state->server = std::make_unique<platform::http::Server>(settings, *state->proxy);

  auto [sigCtx, stopWatch] =
      platform::signal::NotifyContext(platform::Context::Background(), {SIGINT, SIGTERM});
  struct endWatch {
    std::function<void()>& stop;
    ~endWatch() { stop(); }
  } watchEnder{stopWatch};

  serving* s = state.get();
  s->thread = std::thread([s, listenAddr = listen, dbPath = db] {
    platform::log::Print("reverse proxy listening on " + listenAddr + " with database " + dbPath);
    s->results.put(s->server->ListenAndServe());
  });
  auto wakeReg = sigCtx.OnDone([s] { s->results.wake(); });

  auto result = s->results.wait([&] { return static_cast<bool>(sigCtx.Err()); });
  sigCtx.RemoveOnDone(wakeReg);
  if (result) {
    s->thread.join();
    if (platform::Is(*result, platform::http::ErrServerClosed)) return {};
    return *result;
  }

  auto [shutdownCtx, releaseShutdown] =
      platform::WithTimeout(platform::Context::Background(), shutdownTimeout);
  platform::Error err = s->server->Shutdown(shutdownCtx);
  releaseShutdown();
  if (err) {
    // The serving thread may still be inside the server: leave it all alive.
    s->thread.detach();
    (void)state.release();
    return platform::Error::Wrap("graceful shutdown failed", err);
  }
  s->thread.join();
  return {};
}

}  // namespace agent
