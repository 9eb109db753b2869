// The watch for a client that leaves while its request runs.
#include "internal/platform/http/server/server_watch.hpp"

#include <boost/asio/error.hpp>

#include "internal/platform/http/server/server_exchange.hpp"
#include "internal/platform/http/server/server_reader.hpp"

namespace platform::http::detail {

namespace {

constexpr std::size_t kWatchReadSize = 4096;

using Owner = ClientReader::Owner;

}  // namespace

bool ClientWatch::Schedule() {
  if (state_ != State::kOff || x_ == nullptr) {
    return false;
  }
  state_ = State::kDue;
  at_ = Clock::now() + kDelay;
  return true;
}

bool ClientWatch::Unschedule() noexcept {
  if (state_ == State::kWatching) {
    return true;
  }
  state_ = State::kOver;
  return false;
}

void ClientWatch::Check(void* self) {
  auto& w = *static_cast<ClientWatch*>(self);
  auto& reader = w.conn_.Reader();
  if (w.state_ != State::kDue || reader.Reading() != Owner::kNobody || reader.Size() > 0) {
    return;  // the watch runs or ran, the request is not whole, or the socket is not ours to read now
  }
  // Nothing has come since the request's last read emptied the socket, so
  // the client has neither closed nor reset since: no need to look. (A
  // reset that came with the request's last bytes goes unseen here, as
  // with a look taken a moment earlier; the response's write finds it.)
  if (reader.QuietSinceDrained()) {
    return;
  }
  if (!reader.LooksGone()) {
    return;  // still there (perhaps with its next request)
  }
  // The end of the stream or a reset: what the watch would have seen.
  w.gone();
}

void ClientWatch::Start(std::shared_ptr<void> keep) {
  if (state_ != State::kDue) {
    return;
  }
  state_ = State::kOver;
  auto& reader = conn_.Reader();
  // Not once the request is given up (the client may be known gone) or the
  // connection ends, and not while the socket is another's to read.
  if (reader.Reading() != Owner::kNobody || conn_.Stands() != ServerLink::Standing::kServing ||
      x_->cancel.Cancelled()) {
    return;
  }
  // At most one read ahead: a pipelined request waits in the socket, not in
  // our memory, until this exchange is over. Bytes already read ahead (the
  // next request) stop the watch, which could only read more.
  if (reader.Size() > 0) {
    return;
  }
  state_ = State::kWatching;
  reader.Hand(Owner::kWatch);
  reader.ReadAhead(
      kWatchReadSize, sig_.slot(),
      [this, keep = std::move(keep)](boost::system::error_code ec, std::size_t n) { ended(ec, n); });
}

void ClientWatch::ended(const boost::system::error_code& ec, std::size_t n) {
  state_ = State::kOver;
  conn_.Reader().Hand(Owner::kNobody);
  conn_.Wake();
  if (n > 0) {
    // The start of a pipelined request: kept for later.
    conn_.NoteBytes();
    return;
  }
  if (ec == boost::asio::error::operation_aborted || conn_.Stands() != ServerLink::Standing::kServing) {
    return;
  }
  // The end of the stream or a reset: the client left.
  gone();
}

void ClientWatch::gone() {
  x_->close = true;
  x_->cancel.Cancel();
}

Task<void> ClientWatch::End() {
  Stop();
  while (conn_.Reader().Reading() == Owner::kWatch) {
    co_await conn_.WaitWake();
  }
}

}  // namespace platform::http::detail
