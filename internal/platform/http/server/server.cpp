#include "internal/platform/http/server/server.hpp"

#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/authority/authority.hpp"
#include "internal/platform/defer/defer.hpp"
#include "internal/platform/http/io/new_socket.hpp"
#include "internal/platform/http/io/read_some.hpp"
#include "internal/platform/http/io/socket_conn.hpp"
#include "internal/platform/http/memory/block_cache.hpp"
#include "internal/platform/http/server/parked_conn.hpp"
#include "internal/platform/http/server/server_conn.hpp"
#include "internal/platform/http/server/tunnel.hpp"
#include "internal/platform/log/log.hpp"

namespace platform::http {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::ServerConn;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A connection's state comes from its thread's recycled blocks: every
// accepted connection makes one and ends it again (a client that sends one
// request per connection, each time). A burst leaves at most this many
// behind per thread.
constexpr std::uint32_t kKeepConns = 64;

template <class... Args>
std::shared_ptr<ServerConn> newConn(Args&&... args) {
  return std::allocate_shared<ServerConn>(BlockAllocator<ServerConn, kKeepConns>{},
                                          std::forward<Args>(args)...);
}

unsigned defaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) {
      return static_cast<unsigned>(n);
    }
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Descriptors a Linux event loop holds: its epoll set, its wake-up eventfd
// and its timerfd.
constexpr rlim_t kDescriptorsPerLoop = 3;

// The descriptors the process has open now; where /proc cannot tell, an
// estimate from the standard streams and the event loops.
rlim_t openDescriptors(unsigned loops) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) {
    return 3 + kDescriptorsPerLoop * (loops + 1);
  }
  rlim_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') {
      ++n;
    }
  }
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // less the listing's own
}

// Room for client connections under the descriptor limit, once the event
// loops exist: what is open already (the loops take three each, so on a
// machine with many cores a small limit is mostly theirs) is left out, each
// client connection may need an upstream descriptor too, and some are kept
// for the listener and the idle upstream connections asked for (or half of
// what a small limit leaves): idleUpstreams is what the listener leaves of
// them.
struct DescriptorPlan {
  std::size_t maxConnections = 65536;
  std::size_t idleUpstreams = SIZE_MAX;
};

DescriptorPlan planDescriptors(unsigned loops, std::size_t idleUpstreams) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return {};
  }
  const rlim_t open = openDescriptors(loops);
  const rlim_t left = rl.rlim_cur > open ? rl.rlim_cur - open : 0;
  const rlim_t reserved = std::min<rlim_t>(static_cast<rlim_t>(idleUpstreams) + 1, left / 2);
  return {std::max<std::size_t>(1, static_cast<std::size_t>((left - reserved) / 2)),
          reserved > 1 ? static_cast<std::size_t>(reserved - 1) : 0};
}

Error listenError(const std::string& addr, std::string_view op, const error_code& ec) {
  std::string msg = "listen tcp " + addr + ": ";
  if (!op.empty()) {
    msg += op;
    msg += ": ";
  }
  msg += ErrorText(ec.message());
  return Error::New(std::move(msg));
}

// A parked connection's client sent more: a new connection serves its
// socket from here on.
void serveUnparked(detail::ServerCore& core, detail::ParkedConns& list, Tcp::socket socket,
                   detail::ConnSlot slot, std::string remoteAddr, asio::io_context& ioc) {
  auto conn =
      newConn(core, list, std::move(socket), std::move(slot), std::move(remoteAddr), ioc.get_executor());
  conn->Unparked();
  asio::co_spawn(ioc, ServerConn::Run(std::move(conn), false), asio::detached);
}

}  // namespace

struct Server::Impl {
  detail::ServerCore core;
  unsigned nthreads = 1;
  std::mutex mu;  // guards the flags below
  bool listening = false;
  bool serving = false;
  bool shutdownStarted = false;
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  // Destroyed before the registry above: their coroutine frames hold connections.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  // One per io_context, at the same index; destroyed before the io_contexts.
  std::vector<std::unique_ptr<detail::ParkedConns>> parked;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::unique_ptr<Tcp::acceptor> acceptor;

  ~Impl();
  Error Listen();
  // Serves on fd, a socket that already listens; see ServerSettings::listenFd.
  Error Adopt(int fd);
  bool adopted = false;  // the acceptor's socket is not ours to close
  // Several accept loops run at once: each readiness of the listening socket
  // then takes up to that many connections in one pass of the event loop,
  // instead of one per pass, which would leave a burst of new clients queued
  // behind every request that is ready to run. Only the first io_context's
  // thread touches the fields below.
  static constexpr int kAcceptLoops = 16;
  std::size_t resumeNext = 0;            // the io_context the next resumed tunnel runs on
  bool capFromLimit = false;             // maxConnections was made from the descriptor limit
  std::size_t idleUpstreams = SIZE_MAX;  // see Server::IdleUpstreamRoom
  std::size_t acceptNext = 0;
  // The listening socket carries the options accepted sockets need.
  bool optionsInherited = false;
  std::chrono::steady_clock::time_point acceptLastLog{};
  Task<void> AcceptLoop();
  // At the connection cap the accept loops wait here (the listen queue holds
  // new clients meanwhile) until a connection gives its slot back.
  std::unique_ptr<asio::steady_timer> capGate;
  std::chrono::steady_clock::time_point capLastLog{};
  // Takes a slot under the cap if one is free now and the server is not
  // closing.
  bool TakeSlot();
  // Takes a slot under the cap, waiting for one if need be; false once the
  // server is closing.
  Task<bool> WaitForSlot();
  // Returns the heap memory freed by a burst of connections to the system
  // once the burst is over; the allocator would otherwise keep it.
  std::unique_ptr<asio::steady_timer> trimTimer;
  bool trimPending = false;  // on the first io_context's thread
  void TrimSoon();
  void CloseAcceptor(bool wasServing);
  // Stops accepting and closes idle connections; whether Serve had started.
  bool BeginClosing();
  void ForceCloseAll();
  void CloseParked();
  void StopThreads();
};

Error CheckListenPort(std::string_view addr) {
  const auto port = authority::PortPart(addr);
  if (port && !authority::ParsePort(*port)) {
    return Error::New("listen tcp " + std::string(addr) + ": invalid port \"" + std::string(*port) +
                      "\" (want a decimal number from 0 to 65535)");
  }
  return {};
}

Error Server::Impl::Listen() {
  const std::string& addr = core.settings.addr;
  if (core.settings.listenFd >= 0) {
    return Adopt(core.settings.listenFd);
  }
  if (auto err = CheckListenPort(addr)) {
    return err;
  }
  // "" stands for ":80".
  auto hp = addr.empty() ? authority::HostPort{.port = "80"} : authority::Split(addr);
  if (!hp) {
    return Error::New("listen tcp " + addr + ": address " + addr + ": missing port in address");
  }
  const std::string host(hp->host);
  std::string port(hp->port);
  auto& ioc = *iocs.front();
  std::vector<Tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    Tcp::resolver resolver(ioc);
    auto results = resolver.resolve("", port, Tcp::resolver::passive | Tcp::resolver::numeric_host, ec);
    if (ec) {
      return Error::New("listen tcp " + addr + ": unknown port " + port);
    }
    std::uint16_t p = results.begin()->endpoint().port();
    candidates.emplace_back(asio::ip::address_v6::any(), p);
    candidates.emplace_back(asio::ip::address_v4::any(), p);
  } else {
    Tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, Tcp::resolver::passive, ec);
    if (ec) {
      return Error::New("listen tcp " + addr + ": lookup " + host + ": " + ErrorText(ec.message()));
    }
    // Prefer IPv4 for names that resolve to both families, as "localhost" does.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        candidates.push_back(r.endpoint());
      }
    }
    if (candidates.empty()) {
      candidates.push_back(results.begin()->endpoint());
    }
  }

  Error last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    auto a = std::make_unique<Tcp::acceptor>(ioc);
    if (a->open(ep.protocol(), ec); ec) {
      last = listenError(addr, "socket", ec);
      continue;  // e.g. no IPv6 on this host: try the next candidate
    }
    a->set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) {
      a->set_option(asio::ip::v6_only(false), ec);
    }
    if (a->bind(ep, ec); ec) {
      return listenError(addr, "bind", ec);
    }
    if (a->listen(asio::socket_base::max_listen_connections, ec); ec) {
      return listenError(addr, "listen", ec);
    }
    port = std::to_string(a->local_endpoint(ec).port());
    this->port = a->local_endpoint(ec).port();
    optionsInherited = ConnectionOptions(a->native_handle());
    acceptor = std::move(a);
    listening = true;
    return {};
  }
  return last;
}

Error Server::Impl::Adopt(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return listenError("fd " + std::to_string(fd), "getsockname",
                       error_code(errno, boost::system::system_category()));
  }
  auto a = std::make_unique<Tcp::acceptor>(*iocs.front());
  error_code ec;
  a->assign(ss.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), fd, ec);
  if (ec) {
    return listenError("fd " + std::to_string(fd), "assign", ec);
  }
  port = a->local_endpoint(ec).port();
  optionsInherited = ConnectionOptions(fd);
  acceptor = std::move(a);
  adopted = true;
  listening = true;
  return {};
}

Task<void> Server::Impl::AcceptLoop() {
  Defer ended([this] { core.AcceptLoopEnded(); });
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer timer(*iocs.front());
  for (;;) {
    // A slot free at once is taken without the wait's frame.
    if (!TakeSlot()) {
      if (!co_await WaitForSlot()) {
        co_return;
      }
    }
    if (!acceptor->is_open()) {
      core.ReleaseSlot();
      co_return;
    }
    const std::size_t index = acceptNext++ % iocs.size();
    auto& target = *iocs[index];
    Tcp::socket socket(target);
    Tcp::endpoint peer;  // from the accept itself, sparing a lookup per connection
    auto [ec] = co_await AcceptSocket(*acceptor, socket, peer, kAwait);
    // A connection taken from an adopted socket is served even when the
    // server is closing: its client reached a socket that stays open.
    const bool stop = (core.closing.load() && !(adopted && !ec)) || (!adopted && !acceptor->is_open());
    if (ec || stop) {
      core.ReleaseSlot();
    }
    if (stop) {
      co_return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) {
        co_return;
      }
      if (ec == asio::error::connection_aborted) {
        continue;  // the client gave up first
      }
      // Out of descriptors or memory: retrying at once would spin.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      auto now = std::chrono::steady_clock::now();
      if (now - acceptLastLog >= std::chrono::seconds(1)) {
        acceptLastLog = now;
        log::Print("http: Accept error: " + ErrorText(ec.message()) + "; retrying in " +
                   std::to_string(backoff.count()) + "ms");
      }
      timer.expires_after(backoff);
      co_await timer.async_wait(kAwait);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (!optionsInherited) {
      ConnectionOptions(socket.native_handle());
    }
    auto conn = newConn(core, *parked[index], std::move(socket), peer, target.get_executor());
    conn->Register();
    asio::co_spawn(target, ServerConn::Run(std::move(conn)), asio::detached);
  }
}

bool Server::Impl::TakeSlot() {
  if (core.closing.load()) {
    return false;
  }
  if (core.sockets.fetch_add(1) < core.settings.maxConnections) {
    return true;
  }
  core.sockets.fetch_sub(1);
  return false;
}

Task<bool> Server::Impl::WaitForSlot() {
  // The slot is taken before the accept is started: the accept loops wait
  // at once, and each must know its connection has room.
  for (;;) {
    if (TakeSlot()) {
      co_return true;
    }
    if (core.closing.load()) {
      co_return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - capLastLog >= std::chrono::seconds(1)) {
      capLastLog = now;
      log::Print("http: connection limit of " + std::to_string(core.settings.maxConnections) +
                 " reached; new connections wait");
    }
    core.atCap.store(true);
    // A slot given back between the test above and the flag is seen here.
    if (core.sockets.load() < core.settings.maxConnections) {
      continue;
    }
    // Every waiting loop shares the one wait: setting the expiry again
    // would cancel the others' waits.
    if (capGate->expiry() != asio::steady_timer::time_point::max()) {
      capGate->expires_at(asio::steady_timer::time_point::max());
    }
    co_await capGate->async_wait(kAwait);
  }
}

void Server::Impl::TrimSoon() {
  if (trimPending) {
    return;
  }
  trimPending = true;
  // A moment later, when the rest of the burst has closed as well.
  trimTimer->expires_after(std::chrono::milliseconds(200));
  trimTimer->async_wait([this](error_code ec) {
    trimPending = false;
    if (!ec) {
      malloc_trim(0);
    }
  });
}

Server::Impl::~Impl() {
  {
    std::lock_guard lock(core.mu);
    core.onBurstEnd = nullptr;  // the io_contexts go away below
    core.onSlotFree = nullptr;
  }
  bool wasServing = BeginClosing();
  // Requests still running are given up; their connections get a moment to end.
  ForceCloseAll();
  if (wasServing) {
    std::promise<void> gone;
    auto f = gone.get_future();
    {
      std::lock_guard lock(core.mu);
      if (core.Done()) {
        gone.set_value();
      } else {
        core.onEmpty = [&gone, fired = false]() mutable {
          if (!std::exchange(fired, true)) {
            gone.set_value();
          }
        };
      }
    }
    f.wait_for(std::chrono::seconds(1));
    std::lock_guard lock(core.mu);
    core.onEmpty = nullptr;
  }
  StopThreads();
  acceptor.reset();
  trimTimer.reset();
  capGate.reset();
  parked.clear();  // closes the parked connections; their waits end with the io_contexts
  iocs.clear();    // destroys what is left of the connections
}

void Server::Impl::StopThreads() {
  for (auto& g : guards) {
    g.reset();
  }
  for (auto& ioc : iocs) {
    ioc->stop();
  }
  for (auto& t : threads) {
    if (t.joinable()) {
      t.join();
    }
  }
  threads.clear();
}

void Server::Impl::CloseAcceptor(bool wasServing) {
  if (!acceptor) {
    return;
  }
  // An adopted socket is released, not closed: the pending accepts end, and
  // new connections queue on it for the next process.
  auto stop = [this] {
    error_code ec;
    if (adopted) {
      if (acceptor->is_open()) {
        acceptor->release(ec);
      }
    } else {
      acceptor->close(ec);
    }
    capGate->cancel();
  };
  // The acceptor belongs to the first io_context's thread: stop it there and wait.
  if (!wasServing || iocs.front()->get_executor().running_in_this_thread()) {
    stop();
    return;
  }
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(*iocs.front(), [&stop, &done] {
    stop();
    done.set_value();
  });
  f.wait();
}

Server::Server(ServerSettings settings, Handler& handler) : impl_(std::make_unique<Impl>()) {
  impl_->core.settings = std::move(settings);
  impl_->core.handler = &handler;
  impl_->core.budget =
      impl_->core.settings.headBudget != nullptr ? impl_->core.settings.headBudget : &HeadBudget::Process();
  impl_->nthreads = impl_->core.settings.threads ? impl_->core.settings.threads : defaultThreads();
  for (unsigned i = 0; i < impl_->nthreads; ++i) {
    impl_->iocs.push_back(std::make_unique<asio::io_context>(1));
    impl_->parked.push_back(
        std::make_unique<detail::ParkedConns>(impl_->core, *impl_->iocs.back(), &serveUnparked));
  }
  if (impl_->core.settings.maxConnections == 0) {
    const DescriptorPlan plan = planDescriptors(impl_->nthreads, impl_->core.settings.idleUpstreams);
    impl_->core.settings.maxConnections = plan.maxConnections;
    impl_->idleUpstreams = plan.idleUpstreams;
    impl_->capFromLimit = true;
  }
  impl_->trimTimer = std::make_unique<asio::steady_timer>(*impl_->iocs.front());
  impl_->capGate = std::make_unique<asio::steady_timer>(*impl_->iocs.front());
  impl_->core.onSlotFree = [im = impl_.get()] {
    asio::post(*im->iocs.front(), [im] { im->capGate->cancel(); });
  };
  impl_->core.onBurstEnd = [im = impl_.get()] { asio::post(*im->iocs.front(), [im] { im->TrimSoon(); }); };
}

Server::~Server() = default;

Error Server::Listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->shutdownStarted) {
    return ErrServerClosed;
  }
  if (impl_->listening) {
    return {};
  }
  return impl_->Listen();
}

std::size_t Server::MaxConnections() const { return impl_->core.settings.maxConnections; }

std::size_t Server::IdleUpstreamRoom() const { return impl_->idleUpstreams; }

std::size_t Server::PeakConnectionBytes() const { return impl_->core.peakConnBytes.load(); }

std::uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Error Server::Serve() {
  auto& im = *impl_;
  std::lock_guard lock(im.mu);
  if (im.shutdownStarted) {
    return ErrServerClosed;
  }
  if (im.serving) {
    return Error::New("http: Serve called twice");
  }
  if (!im.listening) {
    if (auto err = im.Listen()) {
      return err;
    }
  }
  im.serving = true;
  for (auto& ioc : im.iocs) {
    im.guards.push_back(asio::make_work_guard(*ioc));
  }
  {
    std::lock_guard coreLock(im.core.mu);
    im.core.acceptLoops = Impl::kAcceptLoops;
  }
  for (int i = 0; i < Impl::kAcceptLoops; ++i) {
    asio::co_spawn(*im.iocs.front(), im.AcceptLoop(), asio::detached);
  }
  for (auto& ioc : im.iocs) {
    im.threads.emplace_back([ioc = ioc.get()] { ioc->run(); });
  }
  return {};
}

bool Server::Impl::BeginClosing() {
  core.closing.store(true);
  bool wasServing;
  {
    std::lock_guard lock(mu);
    shutdownStarted = true;
    wasServing = serving;
  }
  CloseAcceptor(wasServing);
  core.ForEach([](std::shared_ptr<ServerConn> c) {
    auto ex = c->Executor();
    asio::post(ex, [c = std::move(c)] { c->CloseIfIdle(); });
  });
  CloseParked();
  return wasServing;
}

void Server::Impl::ForceCloseAll() {
  core.ForEach([](std::shared_ptr<ServerConn> c) {
    auto ex = c->Executor();
    asio::post(ex, [c = std::move(c)] { c->ForceClose(); });
  });
  CloseParked();
  core.CloseTunnels();
}

void Server::Impl::CloseParked() {
  // A connection that parks after this ran sees the server closing and
  // ends instead.
  for (auto& list : parked) {
    asio::post(list->Executor(), [list = list.get()] { list->CloseAll(); });
  }
}

Task<Error> Server::Shutdown(std::chrono::steady_clock::duration timeout) {
  auto& im = *impl_;
  if (!im.BeginClosing()) {
    co_return Error{};
  }
  // A tunnel that begins from here on is handed on as it starts.
  if (im.core.settings.tunnelStore != nullptr) {
    im.core.HandOverTunnels();
  }
  // One timer on the caller's executor: it fires at the deadline, and the
  // end of the last connection cancels it. The registry calls back from the
  // connections' threads, so the wake-up is posted here.
  struct Wake {
    explicit Wake(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool emptied = false;  // on the caller's executor
  };
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor);
  wake->timer.expires_after(timeout);
  bool gaveUp = false;  // the awaiting operation was cancelled
  for (;;) {
    {
      std::lock_guard lock(im.core.mu);
      if (im.core.Done()) {
        break;
      }
      im.core.onEmpty = [wake] {
        asio::post(wake->timer.get_executor(), [wake] {
          wake->emptied = true;
          wake->timer.cancel();
        });
      };
    }
    auto [ec] = co_await wake->timer.async_wait(kAwait);
    {
      std::lock_guard lock(im.core.mu);
      im.core.onEmpty = nullptr;
    }
    if (!ec) {
      break;  // the deadline
    }
    // A connection accepted just before closing may have come in after
    // the registry was empty for a moment: wait again.
    if (std::exchange(wake->emptied, false)) {
      continue;
    }
    gaveUp = true;
    break;
  }
  bool served = false;
  {
    std::lock_guard lock(im.core.mu);
    if (im.core.Done()) {
      co_return Error{};
    }
    served = im.core.Served();
  }
  im.ForceCloseAll();
  // Tunnels still writing out what they read end as they would without a
  // store: they do not fail the shutdown.
  if (served) {
    co_return Error{};
  }
  co_return gaveUp ? ErrCanceled : ErrDeadlineExceeded;
}

std::size_t Server::ResumeTunnels(std::span<const std::array<int, 2>> pairs) {
  auto& im = *impl_;
  // A cap made from the descriptor limit counted each pair's two
  // descriptors as open already; as a tunnel a pair takes a place instead.
  if (im.capFromLimit) {
    im.core.settings.maxConnections += pairs.size();
  }
  std::size_t resumed = 0;
  for (const auto& pair : pairs) {
    if (!im.TakeSlot()) {
      ::close(pair[0]);
      ::close(pair[1]);
      continue;
    }
    // Counted before Serve's caller goes on, so that a shutdown waits for it.
    im.core.TakeOver(0);
    auto hold = std::make_shared<detail::TakenOverSlot>(im.core, detail::ConnSlot(im.core));
    auto& ioc = *im.iocs[im.resumeNext++ % im.iocs.size()];
    // The sockets are made on their own thread, as every socket is.
    asio::post(ioc, [&im, &ioc, pair, hold = std::move(hold)]() mutable {
      Tcp::socket sockets[2] = {Tcp::socket(ioc), Tcp::socket(ioc)};
      for (int i = 0; i < 2; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(pair[i], reinterpret_cast<sockaddr*>(&ss), &len);
        error_code ec;
        sockets[i].assign(ss.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), pair[i], ec);
        if (ec) {
          // No tunnel with one side: a socket made closes its descriptor as
          // it goes, the rest are closed here, and the slot goes with hold.
          for (int j = i; j < 2; ++j) {
            ::close(pair[j]);
          }
          return;
        }
      }
      std::unique_ptr<Conn> conns[2] = {NewSocketConn(std::move(sockets[0]), {}, std::move(hold)),
                                        NewSocketConn(std::move(sockets[1]), {})};
      auto t = std::make_shared<detail::Tunnel>(im.core, std::move(conns[0]), std::move(conns[1]));
      asio::co_spawn(ioc, detail::Tunnel::Run(std::move(t), nullptr), asio::detached);
    });
    ++resumed;
  }
  return resumed;
}

}  // namespace platform::http
