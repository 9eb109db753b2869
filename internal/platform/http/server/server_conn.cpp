// A served connection: its loop over requests, what it does when a deadline
// comes, the take-over, parking and the end of the connection.
#include "internal/platform/http/server/server_conn.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/platform/authority/authority.hpp"
#include "internal/platform/http/io/read_some.hpp"
#include "internal/platform/http/io/socket_conn.hpp"
#include "internal/platform/http/server/parked_conn.hpp"
#include "internal/platform/http/wire/wire.hpp"
#include "internal/platform/log/log.hpp"

namespace platform::http::detail {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

std::string formatRemote(const Tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v4()) {
    wire::AppendIPv4(out, addr.to_v4().to_bytes());
  } else {
    out = "[" + addr.to_string() + "]";
  }
  out += ':';
  wire::AppendDecimal(out, ep.port());
  return out;
}

}  // namespace

ServerConn::ServerConn(ServerCore& core, ParkedConns& parked, Tcp::socket socket, const Tcp::endpoint& peer,
                       const asio::io_context::executor_type& ex)
    : ServerConn(core, parked, std::move(socket), ConnSlot(core), formatRemote(peer), ex) {}

ServerConn::ServerConn(ServerCore& core, ParkedConns& parked, Tcp::socket socket, ConnSlot slot,
                       std::string remoteAddr, const asio::io_context::executor_type& ex)
    : core_(core),
      parked_(parked),
      slot_(std::move(slot)),
      socket_(std::move(socket)),
      remoteAddr_(std::move(remoteAddr)),
      reader_(socket_, core.budget),
      deadlines_(ex),
      wake_(ex),
      heads_(*this, core, deadlines_, reader_, writer_, body_, remoteAddr_),
      resp_(*this, body_, core.budget) {}

ServerConn::~ServerConn() {
  if (id_ != 0) {
    core_.Untrack(id_);
  }
}

void ServerConn::Register() { id_ = core_.Track(shared_from_this()); }

void ServerConn::Unparked() { id_ = core_.Unpark(shared_from_this()); }

Task<void> ServerConn::Run(std::shared_ptr<ServerConn> self, bool first) {
  try {
    co_await self->loop(first);
  } catch (const std::exception& e) {
    log::Print("http: panic serving " + self->remoteAddr_ + ": " + e.what());
  } catch (...) {
    log::Print("http: panic serving " + self->remoteAddr_);
  }
  if (self->phase_ == Phase::kParked) {
    self->park();
    co_return;
  }
  self->end();
}

void ServerConn::park() {
  // The idle time-out still runs from the end of the last response.
  const auto closeAt = deadlines_.ReadBy();
  deadlines_.Stop();
  // A shutdown that began meanwhile has closed the parked list already or
  // will: the connection ends here instead.
  if (core_.closing.load()) {
    end();
    return;
  }
  core_.Park(std::exchange(id_, 0));
  parked_.Park(std::move(socket_), std::move(slot_), std::move(remoteAddr_), closeAt);
  phase_ = Phase::kClosing;
}

void ServerConn::end() {
  deadlines_.Stop();
  if (phase_ != Phase::kTakenOver) {
    Close();
  }
  if (id_ != 0) {
    core_.Untrack(id_);
    id_ = 0;
  }
}

void ServerConn::Close() {
  phase_ = Phase::kClosing;
  error_code ec;
  socket_.close(ec);
}

void ServerConn::CloseIfIdle() {
  if (phase_ == Phase::kReadingHead && heads_.Idle()) {
    Close();
  }
}

void ServerConn::ForceClose() {
  if (phase_ == Phase::kTakenOver) {
    return;
  }
  if (x_) {
    x_->cancel.Cancel();
  }
  Close();
}

void ServerConn::WriteFailed(Wrote what) {
  resp_.Broke();
  if (what == Wrote::kResponse) {
    x_->cancel.Cancel();
  }
}

void ServerConn::ScheduleWatch() {
  if (watch_.Schedule()) {
    followDeadline();
  }
}

void ServerConn::NoteBytes() {
  std::size_t n = reader_.Capacity() + resp_.HeldBytes();
  core_.NoteConnBytes(n);
}

// ---- deadlines ----

void ServerConn::ArmRead(Clock::time_point at) {
  deadlines_.ReadBy(at);
  followDeadline();
}

void ServerConn::ArmWrite(Clock::time_point at) {
  deadlines_.WriteBy(at);
  followDeadline();
}

void ServerConn::deadlineDue() {
  const auto now = Clock::now();
  if (watch_.Due() <= now) {
    watch_.Start(shared_from_this());
  }
  if (deadlines_.ParkCame(now) && phase_ == Phase::kReadingHead && heads_.Park()) {
    error_code ignored;
    socket_.cancel(ignored);  // the pending read ends, and the connection parks
  }
  const auto lapse = deadlines_.Lapsed(now);
  if (lapse == ConnDeadlines::Lapse::kNone) {
    followDeadline();  // a later deadline, the watch still to start, or none
    return;
  }
  // No progress in time. A body read that stalled is the client's fault:
  // the read fails with its own error, and the handler, which is still
  // there to answer it, is not cancelled. Anything else ends the exchange
  // and the connection with it, closing for the time-out. Cancelling the
  // socket's operations wakes whoever waits on it.
  const bool bodyStalled =
      reader_.Reading() == ClientReader::Owner::kBody && lapse == ConnDeadlines::Lapse::kReadOnly;
  if (bodyStalled) {
    body_.TimedOut();
  } else {
    if (x_) {
      x_->cancel.Cancel();
    }
    phase_ = Phase::kClosing;
    closing_.TimedOut();
  }
  error_code ignored;
  socket_.cancel(ignored);
}

// ---- the loop ----

Task<void> ServerConn::loop(bool firstRequest) {
  // A local, not the parameter: with the parameter itself changed in the
  // increment, GCC 12 built a loop that corrupted the next coroutine's frame.
  for (bool first = firstRequest;; first = false) {
    const bool afterSkip = phase_ == Phase::kDraining;
    resp_.End();
    body_.End();
    x_.reset();
    if (reader_.Size() == 0) {
      resp_.Trim();  // waiting for the next request: hold as little memory as possible
    }
    phase_ = Phase::kReadingHead;
    const auto got = co_await heads_.Read(first, afterSkip, x_);
    if (got == HeadReader::Got::kRefused) {
      co_await replyAndClose(heads_.Refusal());
      co_return;
    }
    if (got != HeadReader::Got::kRequest) {
      if (got == HeadReader::Got::kParks) {
        phase_ = Phase::kParked;
      }
      co_return;
    }
    x_->cancel.SetCheck(&ClientWatch::Check, &watch_);
    // The request is served here, not in a coroutine of its own: a frame
    // less per request. Each way out of it breaks out of this block.
    do {
      phase_ = Phase::kHandling;
      auto& x = *x_;
      resp_.Begin(x);
      // The socket is the handler's to read now (its body), or the watch's.
      reader_.Hand(ClientReader::Owner::kNobody);
      watch_.Begin(x);
      if (body_.Done()) {
        ScheduleWatch();
      }
      if (x.req.method == "OPTIONS" && x.req.target == "*") {
        resp_.GetHeader().Set("Content-Length", "0");
        co_await resp_.WriteHeader(200);
      } else {
        try {
          co_await core_.handler->ServeHTTP(resp_, x.req);
        } catch (const std::exception& e) {
          log::Print("http: panic serving " + remoteAddr_ + ": " + e.what());
          resp_.Abort();
        } catch (...) {
          log::Print("http: panic serving " + remoteAddr_);
          resp_.Abort();
        }
      }
      if (phase_ == Phase::kTakenOver) {
        break;
      }
      // Only a task the handler left running can still be reading its body:
      // the connection awaits no coroutine of its own for it per request.
      if (reader_.Reading() == ClientReader::Owner::kBody) {
        co_await body_.EndRead();
      }
      if (watch_.Unschedule()) {
        co_await watch_.End();
      }
      reader_.Hand(ClientReader::Owner::kConn);
      if (phase_ == Phase::kClosing || resp_.State() == ServerResponse::Out::kBroken ||
          resp_.State() == ServerResponse::Out::kAborted) {
        phase_ = Phase::kClosing;
        break;
      }
      Error finished;
      if (!resp_.FinishAtOnce(finished)) {
        finished = co_await resp_.FinishRest();
      }
      if (finished) {
        phase_ = Phase::kClosing;
        break;
      }
      if (!body_.Done() && !x.close && !body_.Failed()) {
        phase_ = Phase::kDraining;
        if (!co_await body_.Drain()) {
          x.close = true;
        }
      }
      if (x.close && closing_.UnreadInput(x_ && body_.Done())) {
        co_await lingerClose();
      }
    } while (false);
    if (phase_ == Phase::kClosing || phase_ == Phase::kTakenOver) {
      co_return;
    }
    if (x_->close || core_.closing.load()) {
      co_return;
    }
  }
}

// ---- the take-over ----

Task<Result<std::unique_ptr<Conn>>> ServerConn::TakeOver() {
  if (watch_.Unschedule()) {
    co_await watch_.End();
  }
  phase_ = Phase::kTakenOver;
  deadlines_.Stop();
  std::string leftover = reader_.TakeAll();
  core_.TakeOver(std::exchange(id_, 0));
  // The socket keeps its place under the connection cap while taken over.
  co_return NewSocketConn(std::move(socket_), std::move(leftover),
                          std::make_shared<TakenOverSlot>(core_, std::move(slot_)));
}

}  // namespace platform::http::detail
