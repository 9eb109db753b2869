#pragma once
// One request/response exchange on one upstream connection: what its
// response head said, the body framing (body bytes go straight into the caller's
// buffer, inflated there for gzip), the request writer that runs beside the
// response reader, and the state that decides whether the connection may be
// pooled afterwards: each side's progress is one explicit state.
// Single-threaded: everything runs on the io_context of the caller.

#include <zlib.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "internal/platform/http/client/transport_pool.hpp"
#include "internal/platform/http/memory/block_cache.hpp"
#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/wire/body_decoder.hpp"
#include "internal/platform/http/wire/response_head.hpp"

namespace platform::http {
// What NewResponse makes (transport.hpp): only named here, so that the
// transport's own header stays above the exchange it uses.
class Response;
}  // namespace platform::http

namespace platform::http::detail {

struct Exchange;

// Transparent gzip: compressed body bytes in, the caller's bytes out.
struct Inflater {
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater();
  Error Init();
  // Inflates what is pending (input taken by Feed, and output zlib holds
  // back) into out; returns the bytes written.
  Result<std::size_t> Drain(std::span<char> out);
  // Takes compressed bytes; they must stay put until Drain has used them.
  void Feed(const char* data, std::size_t n);
  bool Pending() const { return zs.avail_in > 0; }
  // A gzip member was begun and not ended.
  bool Truncated() const { return sawInput && !ended; }

  z_stream zs{};
  bool init = false;
  bool ended = false;
  bool sawInput = false;
  std::unique_ptr<char[]> in;  // compressed bytes taken from the body
};

// Exchanges and their responses kept per thread for the next requests (one
// of each per request; see block_cache.hpp).
inline constexpr std::uint32_t kKeepExchanges = 64;

struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(std::shared_ptr<TransportShared> shared, Pool& pool, std::shared_ptr<UpConn> conn);

  std::shared_ptr<TransportShared> shared;
  Pool& pool;
  std::shared_ptr<UpConn> conn;
  bool isHead = false;
  bool cancelled = false;  // the caller gave the request up

  // The request writer, which runs beside the response reader when there is
  // a body.
  enum class Writer : std::uint8_t {
    kWriting,   // the head or the body is still going out
    kDone,      // all of the request went out
    kSkipped,   // a final response came before the body was sent: it never will be
    kFailed,    // writeErr says why
    kTimedOut,  // the upstream took no byte in time: the connection is closed, writeErr says so
  } writer = Writer::kWriting;
  // The writer's own task. Whoever ends the exchange awaits its end
  // (JoinWriter): the request body is read by no one once the exchange is over.
  enum class WriterTask : std::uint8_t {
    kNone,     // no body: the head went out with the exchange's own write
    kRunning,  // spawned, and not ended
    kEnded,    // it reads the body no more and touches nothing of the exchange
  } writerTask = WriterTask::kNone;
  Body* reqBody = nullptr;  // read by the writer's task only
  std::optional<std::uint64_t> reqLength;
  std::chrono::steady_clock::time_point headSentAt;  // when a request without a body went out
  bool expectContinue = false;
  bool gotContinue = false;
  // What the writer and the response reader wait on: the connection's
  // (UpConn::WriterGates), set when the writer is spawned as a task of its
  // own; a request without a body has no writer and waits on none.
  UpConn::Gates* gates = nullptr;
  Error writeErr;
  // The writer's task's cancellation: terminal, it ends whatever the task
  // awaits, a read of the request body included.
  boost::asio::cancellation_signal writerCancel;
  bool WriterRunning() const { return writerTask == WriterTask::kRunning && writer == Writer::kWriting; }
  // A writer waiting for "100 Continue" goes on at once.
  void EndContinueWait() {
    if (gates) {
      gates->continueGate.cancel();
    }
  }
  // The writer gives up what it was sending: the connection closes and its
  // task is cancelled. Its end is still to be awaited (JoinWriter).
  void StopWriter();
  // Waits until the writer's task has ended (at once when there is none),
  // or at most `within` when given: the writer is not stopped. Only one
  // waits at a time.
  Task<void> JoinWriter(std::optional<std::chrono::milliseconds> within = std::nullopt);
  // One wait of JoinWriter's, for a caller that loops itself (no frame of
  // its own): it ends with the writer's task (whose end cancels it, an
  // error), when `within` is over (no error), or for neither; the caller
  // looks at writerTask again.
  Task<std::tuple<boost::system::error_code>> WaitForWriter(std::optional<std::chrono::milliseconds> within);

  // The response.
  enum class Head : std::uint8_t {
    kAwaiting,  // no final head yet
    kTimedOut,  // the response head time-out closed the connection
    kDone,
  } head = Head::kAwaiting;
  bool gotResponseBytes = false;
  // What the last head read said (the final one once head is kDone).
  struct Answer {
    int status = 0;
    int version = 11;
    bool keepAlive = false;  // as far as the head tells
    BodyFraming framing;
    // The first Content-Length field's number, when it gave one number;
    // also where it frames no body (HEAD, 204, 304).
    std::optional<std::uint64_t> contentLength;
    std::string reason;
    Header header;  // kept as the head's bytes came, counted against the head budget
  } answer;
  // What the connection's read buffer and the request head written hold
  // past the room a connection keeps.
  HeadCharge bufCharge;
  HeadCharge headCharge;
  enum class BodyState : std::uint8_t { kReading, kDone, kFailed } body = BodyState::kReading;
  // How the body ends: a length or chunks (the decoder knows when), or the
  // close of the connection.
  BodyDecoder framing = BodyDecoder::Length(0);
  bool closeDelimited = false;
  Error bodyErr;
  std::unique_ptr<Inflater> inflater;

  Cancellation* cancel = nullptr;
  std::uint64_t cancelId = 0;

  void Close();
  // The exchange ends here: the connection closes and a request writer
  // still running stops (its end not awaited).
  void Abandon();
  // The request was given up (its client left): abandoned, and marked so.
  void Cancel();
  // Closes the connection in d, unless the head came by then (on the
  // connection's lazily followed deadline timer).
  void StartHeadTimer(std::chrono::milliseconds d);
  // The request write's progress deadline: each step of a write the
  // upstream takes moves it on (WriteMoved, from the write's completion
  // condition), and none is due while no write waits (WriteIdle), so a slow
  // but steady upstream is never cut, nor one that waits for the client.
  void WriteMoved();
  // A look at what the upstream acknowledged, a quarter of the deadline
  // after the write's last step and every quarter after while the write
  // waits: fewer bytes unacknowledged than at the look before mean the
  // upstream took some since then, and the deadline moves on from that
  // look. The socket is told writable again only once a good part of its
  // send buffer (up to megabytes) has gone, so an upstream that reads
  // slowly but steadily takes bytes for a whole deadline between two steps
  // of the write. The first look after a step only counts: what its peer's
  // kernel still took in right after the step is no sign of a reader, and
  // an upstream that stops reading is cut a deadline after the last step.
  void LookAtAcks(UpConn::Clock::time_point now);
  void WriteIdle() {
    conn->writeBy = UpConn::Clock::time_point::max();
    conn->lookBy = UpConn::Clock::time_point::max();
  }
  // The deadline passed: the exchange ends with the time-out as its cause.
  void WriteTimedOut();
  // The final head came: the time-out no longer applies.
  void HeadDone();
  void Unsubscribe();
  // The connection may carry another exchange: every part of this one ended
  // cleanly and both sides keep it open.
  bool Reusable() const;
  // Ends the exchange: back to the pool or closed; a writer still running
  // is stopped, its end not awaited (see Response::End).
  void Release();
};

// The Response for x's final head, taking its body from x's connection.
// addedGzip: the transport asked for gzip itself, so a gzip body is inflated.
Result<std::unique_ptr<Response>> NewResponse(std::shared_ptr<Exchange> x, bool addedGzip);

}  // namespace platform::http::detail
