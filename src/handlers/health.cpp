/*
 * Builds the two fixed replies: a constant JSON liveness body and a plain-text 404, neither
 * reading the application state nor the request.
 */
#include "handlers/health.hpp"

#include "http/responses.hpp"

namespace ovaro::handlers {

boost::asio::awaitable<http::Response> health(const AppState&, http::Request&) {
  co_return http::text_response(200, http::kJsonType,
                                http::FixedText{R"({"service":"ovaro-gateway-helper","status":"ok"})"});
}

boost::asio::awaitable<http::Response> fallback_not_found(const AppState&, http::Request&) {
  co_return http::plain_response(404, "not found");
}

}  // namespace ovaro::handlers
