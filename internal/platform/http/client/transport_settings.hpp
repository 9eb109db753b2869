#pragma once
// What a Transport is told at start: dial, keep-alive and idle-pool limits,
// time-outs and the head budget. A leaf, so that the pool reads the settings
// without the transport.
//
// Thread safety: plain values, copied into the transport when it is made.

#include <chrono>
#include <cstddef>

#include "internal/platform/http/wire/head_budget.hpp"

namespace platform::http {

struct TransportSettings {
  std::chrono::milliseconds connectTimeout{5'000};
  std::chrono::seconds keepAliveIdle{30};
  std::chrono::seconds keepAliveInterval{15};
  int keepAliveCount = 9;
  std::size_t maxIdlePerHost = 32;
  std::size_t maxIdleTotal = 1024;
  std::chrono::milliseconds idleTimeout{90'000};
  // A connection that comes back while its upstream already has
  // maxIdlePerHost kept idle is not closed at once but kept this long
  // unused: a load with more exchanges in flight than the idle limit would
  // otherwise close connections as they end and dial again for the next
  // requests. These count toward maxIdleTotal, which therefore bounds every
  // idle connection; 0 closes them at once. The pool gives out its newest
  // connection first, so one stays unused this long only when the exchanges
  // in flight stayed that long below what the pool holds: a few seconds,
  // since a steady load's exchanges in flight swing far and back within
  // them (at 1000 client connections on one core, between about 200 and
  // 1000 every 2-5 s), and the connections a swing left unused are wanted
  // again at the next.
  std::chrono::milliseconds burstIdleTimeout{5'000};
  // An upstream that serves only so many connections at a time leaves the
  // others waiting in its listen queue, where their requests stay until a
  // connection it serves closes. A new connection unanswered for this long,
  // while connections to the upstream sit idle in the pools and no new
  // connection to it got its first answer for as long, is taken for one
  // such, and for a while no pool keeps a burst's connection to that
  // upstream: they close as they come back, as with no burst's time. An
  // upstream late with every answer (busy) or slow to take new connections
  // in but still taking them (saturated) keeps its burst's connections.
  // Far above the answer times of a loaded agent (tens of ms at 1000
  // connections on one core).
  std::chrono::milliseconds queuedAnswerTime{1'000};
  std::chrono::milliseconds responseHeaderTimeout{30'000};
  std::chrono::milliseconds expectContinueTimeout{1'000};
  std::size_t maxResponseHeaderBytes = 10 << 20;
  // No byte of the request taken by the upstream for this long while some
  // of it waits to go out: the exchange ends. An upstream that stops reading
  // a request body would otherwise hold the exchange, and its client, for
  // ever. The same progress deadline as the server's on the client side.
  std::chrono::milliseconds writeProgressTimeout{60'000};
  // What response heads and trailers being received and held, and the
  // request heads written from them, may take, with whatever else counts
  // against the same budget (the server's request heads, say); a response
  // head past it fails the exchange. nullptr: the process's own
  // (HeadBudget::Process()). Not owned.
  HeadBudget* headBudget = nullptr;
  // An upstream that answers before it has read the whole request body
  // keeps the connection only if the rest of the body is sent within this
  // time after the response ended.
  std::chrono::milliseconds requestFinishGrace{50};
  // A request that cannot be sent twice (one with a body, or whose method is
  // not idempotent) takes no pooled connection idle for longer than the
  // upstream's learnt idle limit less a margin: the larger of keepAliveMargin
  // and the limit / keepAliveMarginDivisor. The margin covers the time between
  // the upstream's last write and the connection going idle here, and between
  // taking it and the request arriving: event-loop delays, which reached 86 ms
  // on a loaded 2-core machine. The tenth covers upstreams whose idle timer is
  // only roughly kept (the announced time is in whole seconds).
  std::chrono::milliseconds keepAliveMargin{250};
  int keepAliveMarginDivisor = 10;
};

}  // namespace platform::http
