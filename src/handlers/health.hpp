// The liveness answer and the answer to every path without a route.
#pragma once

#include "http/message.hpp"

namespace ovaro::handlers {

// 200 {"service":"ovaro-gateway-helper","status":"ok"}; consults nothing.
[[nodiscard]] http::Response health();

// 404 "not found".
[[nodiscard]] http::Response fallback_not_found();

}  // namespace ovaro::handlers
