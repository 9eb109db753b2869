#pragma once
// A Conn over a connected TCP socket, handing out bytes that were already
// read past a message head before reading from the socket again.
//
// Threading: use it from the socket's executor only (one io_context thread).
// Ownership: the Conn owns the socket; destroying it closes the socket.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "internal/platform/http/message/message.hpp"

namespace platform::http {

// hold, if given, is kept until the Conn is destroyed (a place under a
// connection cap, say).
std::unique_ptr<Conn> NewSocketConn(boost::asio::ip::tcp::socket socket, std::string leftover,
                                    std::shared_ptr<void> hold = {});

// "read tcp: <reason>"-style wording for socket errors, reason in lower case.
Error SocketError(std::string_view op, const boost::system::error_code& ec);

}  // namespace platform::http
