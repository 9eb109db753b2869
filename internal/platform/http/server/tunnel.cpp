#include "internal/platform/http/server/tunnel.hpp"

#include <unistd.h>

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/platform/http/memory/scratch_buffer.hpp"
#include "internal/platform/http/server/server_conn.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;

std::uint64_t ServerCore::AddTunnel(const std::shared_ptr<Tunnel>& t) {
  std::lock_guard lock(mu);
  auto id = nextId++;
  tunnels.emplace(id, t);
  return id;
}

void ServerCore::RemoveTunnel(std::uint64_t id) {
  std::lock_guard lock(mu);
  tunnels.erase(id);
}

namespace {

// Posts (tunnel->*fn)() to every live tunnel, each on its own executor.
template <class Tunnels>
void postToEach(std::mutex& mu, Tunnels& tunnels, void (Tunnel::*fn)()) {
  std::lock_guard lock(mu);
  for (auto& [id, weak] : tunnels) {
    if (auto t = weak.lock()) {
      asio::post(t->Executor(), [t, fn] { (t.get()->*fn)(); });
    }
  }
}

}  // namespace

void ServerCore::HandOverTunnels() { postToEach(mu, tunnels, &Tunnel::HandOver); }

void ServerCore::CloseTunnels() { postToEach(mu, tunnels, &Tunnel::Close); }

// The tunnel of a connection's taken-over socket; here, beside the run,
// so that the connection needs nothing of the tunnel's.
Task<void> ServerConn::RunTunnel(std::unique_ptr<Conn> client, std::unique_ptr<Conn> other,
                                 Cancellation* cancel) {
  co_await Tunnel::Run(std::make_shared<Tunnel>(core_, std::move(client), std::move(other)), cancel);
}

Task<void> Tunnel::Run(std::shared_ptr<Tunnel> self, Cancellation* cancel) {
  Tunnel& t = *self;
  t.ex_ = co_await asio::this_coro::executor;
  t.id_ = t.core_.AddTunnel(self);
  // Begun while a shutdown hands tunnels on: this one goes too. One that
  // the shutdown reached as well sees the second request as none.
  if (t.core_.settings.tunnelStore != nullptr && t.core_.closing.load()) {
    t.HandOver();
  }
  std::uint64_t sub = 0;
  if (cancel != nullptr) {
    sub = cancel->Subscribe([b = t.b_.get()] { b->Close(); });
  }
  std::tuple<End, End> ends;
  {
    using namespace asio::experimental::awaitable_operators;
    ends = co_await (pipe(*t.a_, *t.b_) && pipe(*t.b_, *t.a_));
  }
  if (cancel != nullptr) {
    cancel->Unsubscribe(sub);
  }
  t.core_.RemoveTunnel(t.id_);
  const auto [there, back] = ends;
  // A pair whose directions both reached their ends is done; a failed one
  // is closed already.
  if (t.phase_ == Phase::kHandingOver && there != End::kFailed && back != End::kFailed &&
      (there == End::kStopped || back == End::kStopped)) {
    t.handOn();
  }
  t.Close();
  // The sockets' places go back now, not when the last posted call lets go.
  t.a_.reset();
  t.b_.reset();
}

void Tunnel::HandOver() {
  if (phase_ != Phase::kCopying) {
    return;
  }
  phase_ = Phase::kHandingOver;
  a_->StopReading();
  b_->StopReading();
}

void Tunnel::Close() {
  if (phase_ == Phase::kClosed || !a_) {
    return;
  }
  phase_ = Phase::kClosed;
  a_->Close();
  b_->Close();
}

void Tunnel::handOn() {
  const int a = a_->Release();
  const int b = b_->Release();
  if (a >= 0 && b >= 0) {
    core_.settings.tunnelStore->Keep(a, b);
  }
  for (int fd : {a, b}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

Task<Tunnel::End> Tunnel::pipe(Conn& from, Conn& to) {
  ScratchBuffer buf;
  for (;;) {
    auto n = co_await from.Read({buf.Data(), ScratchBuffer::kSize});
    if (!n) {
      if (n.error() == ErrReadStopped) {
        co_return End::kStopped;
      }
      break;
    }
    if (*n == 0) {
      to.CloseWrite();
      co_return End::kEnd;
    }
    if (co_await to.Write({buf.Data(), *n})) {
      break;
    }
  }
  // The other direction ends too.
  from.Close();
  to.Close();
  co_return End::kFailed;
}

}  // namespace platform::http::detail
