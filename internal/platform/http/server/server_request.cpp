// The request side of a served connection after the head: the end of a
// body read the handler left running, and the schedule and end of the
// watch that notices a client that went away while its request runs
// (server_watch.cpp). The body itself is read by ServerBody
// (server_body.cpp).

#include "internal/platform/http/server/server_conn.hpp"

namespace platform::http::detail {

void ServerConn::ScheduleWatch() {
  if (watch_.Schedule()) {
    followDeadline();
  }
}

Task<void> ServerConn::endBodyRead() {
  // A body read that the handler left running ends before the connection
  // reads again: its own operation is cancelled, not the socket's others.
  body_.Stop();
  while (reader_.Reading() == ClientReader::Owner::kBody) {
    co_await WaitWake();
  }
}

Task<void> ServerConn::stopWatch() {
  watch_.Stop();
  while (reader_.Reading() == ClientReader::Owner::kWatch) {
    co_await WaitWake();
  }
}

}  // namespace platform::http::detail
