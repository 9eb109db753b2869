// The byte rules and what they stand on are written without Asio, so that
// every unit may read heads without pulling the socket layer in. This file
// includes their headers first and alone, and does not build if one of
// them brings an Asio header in (each includes Asio's configuration).
#include "internal/platform/ascii/ascii.hpp"
#include "internal/platform/http/memory/block_cache.hpp"
#include "internal/platform/http/memory/scratch_buffer.hpp"
#include "internal/platform/http/wire/body_decoder.hpp"
#include "internal/platform/http/wire/head_budget.hpp"
#include "internal/platform/http/wire/head_parser.hpp"
#include "internal/platform/http/wire/header.hpp"
#include "internal/platform/http/wire/request_head.hpp"
#include "internal/platform/http/wire/response_head.hpp"
#include "internal/platform/http/wire/token.hpp"
#include "internal/platform/http/wire/wire.hpp"

#if defined(BOOST_ASIO_DETAIL_CONFIG_HPP)
#error "a wire or memory header includes Asio"
#endif
