// The request body of a served connection's exchange: reads for the
// handler, the "100 Continue" it may owe, and skipping what the handler
// left unread.
#include "internal/platform/http/server/server_body.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/platform/defer/defer.hpp"

#include "internal/platform/http/io/socket_conn.hpp"
#include "internal/platform/http/server/server_exchange.hpp"
#include "internal/platform/http/server/server_link.hpp"
#include "internal/platform/http/server/server_reader.hpp"
#include "internal/platform/http/server/server_writer.hpp"

namespace platform::http::detail {

namespace {

// One read of request body bytes; also the most read ahead of a request
// whose response is still being written.
constexpr std::size_t kBodyReadSize = 16 * 1024;

using Clock = ServerLink::Clock;
using Owner = ClientReader::Owner;

Error bodyError(BodyDecoder::Fault f) {
  switch (f) {
    case BodyDecoder::Fault::kChunkLineTooLong:
      return Error::Wrap("http: invalid request body", ErrBodyChunkLine);
    case BodyDecoder::Fault::kTrailerTooLarge:
      return Error::Wrap("http: invalid request body", ErrBodyTrailer);
    default:
      return Error::Wrap("http: invalid request body", ErrBodyMalformed);
  }
}

}  // namespace

void ServerBody::Begin(ServerExchange& x, BodyDecoder dec) {
  x_ = &x;
  dec_ = std::move(dec);
  err_ = Error{};
  expect_ = Continue::kNotAsked;
}

void ServerBody::End() {
  if (x_ == nullptr) {
    return;
  }
  x_ = nullptr;
  dec_ = BodyDecoder::Length(0);
  err_ = Error{};
  expect_ = Continue::kNotAsked;
}

BodyDecoder::Fault ServerBody::CheckBuffered() const {
  const auto& reader = conn_.Reader();
  if (reader.Size() == 0 || !dec_.Chunked()) {
    return BodyDecoder::Fault::kNone;
  }
  BodyDecoder probe = dec_;
  probe.Skip(reader.Held());
  return probe.Failure();
}

void ServerBody::TimedOut() { failed(ErrBodyTimeout); }

const Error& ServerBody::failed(Error e) {
  err_ = std::move(e);
  x_->close = true;
  return err_;
}

Task<Result<std::size_t>> ServerBody::Read(std::span<char> buf) {
  auto& reader = conn_.Reader();
  if (reader.Reading() == Owner::kConn) {
    co_return Fail(Error::New("http: invalid Read on closed Body"));
  }
  if (dec_.Done() || conn_.TakenOver()) {
    co_return std::size_t{0};
  }
  if (err_) {
    co_return Fail(err_);
  }
  if (conn_.Closing() || conn_.ResponseAborted()) {
    co_return Fail(Error::New("http: connection closed"));
  }
  if (buf.empty()) {
    co_return std::size_t{0};
  }
  if (reader.Reading() == Owner::kBody) {
    co_return Fail(Error::New("http: concurrent Read on Body"));
  }

  // The socket is the body's for the whole read, the "100 Continue"
  // included, and is handed back however the read ends.
  reader.Hand(Owner::kBody);
  struct GiveBack {
    ServerLink& c;
    ~GiveBack() {
      c.Reader().Hand(Owner::kNobody);
      c.Wake();
    }
  } giveBack{conn_};
  auto fail = [&](Error e) { return Fail(failed(std::move(e))); };
  // The caller's terminal cancellation (a request writer the transport
  // gives up) ends the read as Stop does. A caller with no cancellation of
  // its own (the handler's coroutine) has no slot to connect.
  auto caller = (co_await boost::asio::this_coro::cancellation_state).slot();
  if (caller.is_connected()) {
    caller.assign([this](boost::asio::cancellation_type type) {
      if ((type & boost::asio::cancellation_type::terminal) != boost::asio::cancellation_type::none) {
        Stop();
      }
    });
  }
  Defer unhook([&caller] {
    if (caller.is_connected()) {
      caller.clear();
    }
  });

  if (expect_ == Continue::kOwed && !conn_.ResponseStarted()) {
    expect_ = Continue::kWriting;
    Error err = co_await conn_.Writer().WriteContinue(stop_.slot());
    expect_ = Continue::kSent;
    conn_.Wake();
    if (err) {
      co_return fail(err);
    }
  }
  for (;;) {
    auto& readbuf = reader.Buffer();
    if (readbuf.size() > 0) {
      const std::size_t n = decodeBuffered(buf);
      if (err_) {
        co_return Fail(err_);
      }
      if (n > 0 || dec_.Done()) {
        co_return n;
      }
    }
    // A body of known length with nothing buffered is read straight into
    // the caller's buffer, never past its end, and counted there in place:
    // one copy less, and reads as large as the caller's buffer.
    const bool direct = !dec_.Chunked();
    auto into = direct ? boost::asio::mutable_buffer(
                             buf.data(),
                             static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), dec_.Remaining())))
                       : readbuf.prepare(kBodyReadSize);
    conn_.ArmRead(Clock::now() + conn_.ProgressTimeout());
    auto [ec, n] = co_await reader.Read(into, stop_.slot());
    conn_.DisarmRead();
    if (n == 0) {
      if (err_) {
        co_return Fail(err_);  // the read's own time-out (TimedOut)
      }
      if (conn_.TimedOut()) {
        co_return fail(ErrBodyTimeout);
      }
      co_return fail(readFailure(ec));
    }
    if (direct) {
      dec_.Skip({buf.data(), n});
      if (dec_.Done()) {
        conn_.ScheduleWatch();
      }
      co_return n;
    }
    readbuf.commit(n);
    conn_.NoteBytes();
  }
}

std::size_t ServerBody::decodeBuffered(std::span<char> buf) {
  auto& reader = conn_.Reader();
  auto step = dec_.Decode(reader.Held(), buf);
  reader.Buffer().consume(step.used);
  if (auto f = dec_.Failure(); f != BodyDecoder::Fault::kNone) {
    failed(bodyError(f));
    return 0;
  }
  if (dec_.Done()) {
    conn_.ScheduleWatch();
  }
  return step.produced;
}

Error ServerBody::readFailure(const boost::system::error_code& ec) const {
  if (!ec || ec == boost::asio::error::eof) {
    return Error::New("unexpected EOF");
  }
  return SocketError("read", ec);
}

bool ServerBody::leftToRead(std::span<char> buf) const {
  const auto& reader = conn_.Reader();
  return reader.Reading() == Owner::kConn || buf.empty() || dec_.Done() || err_ ||
         reader.Reading() == Owner::kBody || conn_.TakenOver() || conn_.Closing() ||
         conn_.ResponseAborted() || expect_ == Continue::kOwed;
}

std::size_t ServerBody::ReadBuffered(std::span<char> buf) {
  if (leftToRead(buf) || conn_.Reader().Size() == 0) {
    return 0;
  }
  return decodeBuffered(buf);
}

std::size_t ServerBody::ReadNow(std::span<char> buf) {
  if (leftToRead(buf)) {
    return 0;
  }
  auto& reader = conn_.Reader();
  if (reader.Size() > 0) {
    return decodeBuffered(buf);
  }
  if (dec_.Chunked() || readsNow_ >= kReadsNowInARow) {
    readsNow_ = 0;
    return 0;
  }
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), dec_.Remaining()));
  boost::system::error_code ec;
  std::size_t n = 0;
  if (!reader.ReadNow(boost::asio::mutable_buffer(buf.data(), want), ec, n)) {
    readsNow_ = 0;
    return 0;
  }
  if (n == 0) {
    failed(readFailure(ec));
    return 0;
  }
  ++readsNow_;
  dec_.Skip({buf.data(), n});
  if (dec_.Done()) {
    conn_.ScheduleWatch();
  }
  return n;
}

Task<bool> ServerBody::Drain() {
  // The client asked before sending; it may never send.
  if (expect_ == Continue::kOwed) {
    co_return false;
  }
  // Bounded in bytes by kMaxDrain and in time by the header time-out: a
  // client that sends its body slowly costs a close, not a wait.
  const auto until = Clock::now() + conn_.ReadHeaderTimeout();
  auto& reader = conn_.Reader();
  std::size_t total = 0;
  for (;;) {
    auto& readbuf = reader.Buffer();
    if (readbuf.size() > 0) {
      std::size_t used = dec_.Skip(reader.Held());
      readbuf.consume(used);
      total += used;
      if (dec_.Failure() != BodyDecoder::Fault::kNone) {
        co_return false;
      }
      if (dec_.Done()) {
        break;
      }
    }
    if (total > kMaxDrain) {
      co_return false;
    }
    conn_.ArmRead(until);
    auto [ec, n] = co_await reader.Read(readbuf.prepare(kBodyReadSize));
    conn_.DisarmRead();
    if (n == 0 || conn_.Closing()) {
      co_return false;
    }
    readbuf.commit(n);
  }
  co_return true;
}

Task<void> ServerBody::EndRead() {
  // Only this read's own operation is cancelled, not the socket's others.
  Stop();
  while (conn_.Reader().Reading() == ClientReader::Owner::kBody) {
    co_await conn_.WaitWake();
  }
}

}  // namespace platform::http::detail
