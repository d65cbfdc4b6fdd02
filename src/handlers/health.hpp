// The liveness answer and the answer to every path without a route.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "handlers/app_state.hpp"
#include "http/message.hpp"

namespace ovaro::handlers {

// 200 {"service":"ovaro-gateway-helper","status":"ok"}; consults nothing.
boost::asio::awaitable<http::Response> health(const AppState& state, http::Request& req);

// 404 "not found".
boost::asio::awaitable<http::Response> fallback_not_found(const AppState& state, http::Request& req);

}  // namespace ovaro::handlers
