#pragma once
// Private to the server: what the roles of a served connection (the response
// writer, the request body, the head reader, the socket's writer, the
// closing, the watch) ask of the connection they serve. The connection keeps
// the socket, its phases and its deadlines; the roles reach them through
// this and nothing else, so that they depend on no more of it.
//
// Thread safety: as the connection's: called on its io_context thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "internal/platform/http/message/message.hpp"

namespace platform::http::detail {

class ClientReader;
class ClientWriter;

class ServerLink {
 public:
  using Clock = std::chrono::steady_clock;

  // The handler took the socket over.
  virtual bool TakenOver() const = 0;
  // The connection ends: nothing more is read or served.
  virtual bool Closing() const = 0;
  // It ends because a deadline passed.
  virtual bool TimedOut() const = 0;

  // For the response writer: the first two of the above at once.
  enum class Standing : std::uint8_t { kServing, kClosing, kTakenOver };
  Standing Stands() const {
    return TakenOver() ? Standing::kTakenOver : Closing() ? Standing::kClosing : Standing::kServing;
  }
  // The writer of the socket (server_writer.hpp).
  virtual ClientWriter& Writer() = 0;
  // Hands the socket, with what was read ahead of it, to the handler: the
  // connection no longer touches it.
  virtual Task<Result<std::unique_ptr<Conn>>> TakeOver() = 0;
  // Runs a tunnel between two taken-over connections (see ResponseWriter).
  virtual Task<void> RunTunnel(std::unique_ptr<Conn> client, std::unique_ptr<Conn> other,
                               Cancellation* cancel) = 0;
  // Closes the socket: the connection ends.
  virtual void Close() = 0;

  // For the request body.
  virtual ClientReader& Reader() = 0;
  // The handler gave the response up (Abort); the response's head went out.
  virtual bool ResponseAborted() const = 0;
  virtual bool ResponseStarted() const = 0;
  // The deadline of the pending read.
  virtual void ArmRead(Clock::time_point at) = 0;
  virtual void DisarmRead() = 0;
  virtual std::chrono::milliseconds ProgressTimeout() const = 0;
  virtual std::chrono::milliseconds ReadHeaderTimeout() const = 0;
  // For the writer: the deadline of the pending write.
  virtual void ArmWrite(Clock::time_point at) = 0;
  virtual void DisarmWrite() = 0;
  // A write failed: the client is gone. The response is broken, and after
  // a response write the request is cancelled too.
  enum class Wrote : std::uint8_t { kContinue, kResponse };
  virtual void WriteFailed(Wrote what) = 0;

  // The request is whole: the client-gone watch is due.
  virtual void ScheduleWatch() = 0;
  // Notes the bytes the connection's buffers hold now.
  virtual void NoteBytes() = 0;
  // Wakes whoever waits for a body read, a "100 Continue" or the watch to
  // end. Waiters re-check their condition: a wake-up is a hint, never a
  // state.
  virtual void Wake() = 0;
  // Until the next Wake (or a spurious one).
  virtual Task<void> WaitWake() = 0;

 protected:
  ~ServerLink() = default;
};

}  // namespace platform::http::detail
