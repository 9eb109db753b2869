// The reactor operations reach Asio's private state; the server's and the
// transport's headers keep them out of every source that does not use them
// (only read_some.hpp, new_socket.hpp and parked_conn.hpp bring them in).
// This file includes those headers first and alone, and does not build if
// one of them brings reactor_ops.hpp in again.
#include "internal/platform/http/client/transport.hpp"
#include "internal/platform/http/client/transport_exchange.hpp"
#include "internal/platform/http/client/transport_pool.hpp"
#include "internal/platform/http/client/transport_settings.hpp"
#include "internal/platform/http/io/socket_conn.hpp"
#include "internal/platform/http/server/server.hpp"
#include "internal/platform/http/server/server_body.hpp"
#include "internal/platform/http/server/server_closing.hpp"
#include "internal/platform/http/server/server_conn.hpp"
#include "internal/platform/http/server/server_core.hpp"
#include "internal/platform/http/server/server_deadlines.hpp"
#include "internal/platform/http/server/server_exchange.hpp"
#include "internal/platform/http/server/server_head.hpp"
#include "internal/platform/http/server/server_head_reader.hpp"
#include "internal/platform/http/server/server_held_body.hpp"
#include "internal/platform/http/server/server_link.hpp"
#include "internal/platform/http/server/server_parser.hpp"
#include "internal/platform/http/server/server_reader.hpp"
#include "internal/platform/http/server/server_response.hpp"
#include "internal/platform/http/server/server_settings.hpp"
#include "internal/platform/http/server/server_wake.hpp"
#include "internal/platform/http/server/server_watch.hpp"
#include "internal/platform/http/server/server_writer.hpp"
#include "internal/platform/http/server/tunnel.hpp"

#if defined(AGENT_REACTOR_THREAD_CHECKS)
#error "a server or transport header includes reactor_ops.hpp"
#endif
