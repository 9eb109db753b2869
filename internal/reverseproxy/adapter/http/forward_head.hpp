#pragma once
// The forwarder's rules for the heads it passes on, apart from its I/O:
// which fields stop at this hop, what the upstream's request carries of the
// client's, and what the client's response carries of the upstream's.
//
// Thread safety: plain functions of the values they are given.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/client/transport.hpp"
#include "internal/platform/http/message/message.hpp"
#include "internal/platform/http/wire/header.hpp"

namespace reverseproxy::adapter::http::head {

// Gives dst src's end-to-end fields: all but the hop-by-hop ones and those
// that src's Connection fields name. When dst has none yet, src's fields
// and their bytes move over whole and src is left empty; views into src
// stay valid either way.
void MoveEndToEnd(platform::http::Header& src, platform::http::Header& dst);

// The protocol a message asks to switch to: its Upgrade value when a
// Connection field lists "upgrade"; empty for none.
std::string_view UpgradeType(const platform::http::Header& h);

// Whether a response is an event stream, whose every write is passed on at
// once.
bool IsEventStream(const platform::http::Header& h);

// The host part of "ip:port" or "[ip6]:port"; empty when it cannot be split.
std::string_view PeerIP(std::string_view addr);

// Fills the upstream's request head out (its target, host, port and
// fields; out is new, its header empty) from the client's request in,
// whose fields move over (nothing may read them after this): in's
// end-to-end fields, "Te: trailers" when
// the client takes trailers, the switch the client asked for (upgrade, as
// UpgradeType found it, or empty) and this hop's X-Forwarded-* fields in
// place of any the client sent.
void Outbound(platform::http::Request& in, std::string_view upgrade, std::uint16_t port,
              platform::http::OutboundRequest& out);

// Fills the client's response header dst from the upstream's, whose fields
// move over: its end-to-end fields and a Trailer field naming the trailers
// the upstream announced.
void Inbound(platform::http::Header& upstream, const std::vector<std::string>& trailerNames,
             platform::http::Header& dst);

}  // namespace reverseproxy::adapter::http::head
