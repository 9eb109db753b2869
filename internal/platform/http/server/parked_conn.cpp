// Parked connections: their waits, their list and its one idle timer.
#include "internal/platform/http/server/parked_conn.hpp"

#include <utility>

namespace platform::http::detail {

using boost::system::error_code;

ParkedConn::ParkedConn(ServerCore& core, ParkedConns& list, Tcp::socket socket, ConnSlot slot,
                       std::string remoteAddr, Clock::time_point closeAt)
    : ReadinessWait(&ParkedConn::ready),
      core_(core),
      list_(&list),
      closeAt_(closeAt),
      socket_(std::move(socket)),
      slot_(std::move(slot)),
      remoteAddr_(std::move(remoteAddr)) {}

void ParkedConn::ready(ReadinessWait& wait, const error_code& ec, bool running) {
  std::unique_ptr<ParkedConn> self(&static_cast<ParkedConn&>(wait));
  if (auto* list = self->list_) {
    if (running && !ec) {
      list->unpark(std::move(self));
      return;
    }
    list->unlink(*self);
  }
  // Closed (the idle time-out, shutdown), failed, or the io_context goes:
  // the socket closes and the slot is given back before the server learns
  // that the connection ended.
  ServerCore& core = self->core_;
  self.reset();
  core.ParkedEnded();
}

ParkedConns::ParkedConns(ServerCore& core, asio::io_context& ioc, Serve serve)
    : core_(core), ioc_(ioc), serve_(serve), deadline_(ioc.get_executor()) {}

ParkedConns::~ParkedConns() {
  // Each closed connection is deleted with its wait, when the io_context
  // destroys what it still holds.
  CloseAll();
}

void ParkedConns::Park(Tcp::socket socket, ConnSlot slot, std::string remoteAddr, Clock::time_point closeAt) {
  auto* p = new ParkedConn(core_, *this, std::move(socket), std::move(slot), std::move(remoteAddr), closeAt);
  link(*p);
  p->Start(p->socket_);  // from here on the wait owns it
  followFront();
}

void ParkedConns::CloseAll() {
  while (front_ != nullptr) {
    close(*front_);
  }
}

void ParkedConns::unpark(std::unique_ptr<ParkedConn> p) {
  unlink(*p);
  auto socket = std::move(p->socket_);
  auto slot = std::move(p->slot_);
  auto remoteAddr = std::move(p->remoteAddr_);
  p.reset();
  serve_(core_, *this, std::move(socket), std::move(slot), std::move(remoteAddr), ioc_);
}

void ParkedConns::link(ParkedConn& p) {
  ParkedConn* after = back_;
  while (after != nullptr && after->closeAt_ > p.closeAt_) {
    after = after->prev_;
  }
  p.prev_ = after;
  p.next_ = after != nullptr ? after->next_ : front_;
  (p.next_ != nullptr ? p.next_->prev_ : back_) = &p;
  (after != nullptr ? after->next_ : front_) = &p;
}

void ParkedConns::unlink(ParkedConn& p) {
  (p.prev_ != nullptr ? p.prev_->next_ : front_) = p.next_;
  (p.next_ != nullptr ? p.next_->prev_ : back_) = p.prev_;
  p.prev_ = p.next_ = nullptr;
}

void ParkedConns::close(ParkedConn& p) {
  unlink(p);
  p.list_ = nullptr;
  error_code ignored;
  p.socket_.close(ignored);
}

void ParkedConns::followFront() {
  // One wait, for the earliest time-out; a wait that ends before the front
  // is due (the front was served again meanwhile) just waits again.
  if (front_ == nullptr) {
    return;
  }
  deadline_.DueBy(front_->closeAt_, [this](auto wait, const error_code& ec) {
    // Replaced by a wait for an earlier time-out, or the list went: it may
    // be gone, and is not touched.
    if (!ec && deadline_.Ended(wait, ec)) {
      expired();
    }
  });
}

void ParkedConns::expired() {
  const auto now = Clock::now();
  while (front_ != nullptr && front_->closeAt_ <= now) {
    close(*front_);
  }
  followFront();
}

}  // namespace platform::http::detail
