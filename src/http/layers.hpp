// The two layers that wrap every answer of the route table: the request trace (a DEBUG span per
// request, its start and finish events, an ERROR line for 5xx) and CORS (any origin, method and
// header; OPTIONS answered here).
#pragma once

#include "http/router.hpp"
#include "http/service.hpp"

namespace ovaro::http {

// Targets of the trace layer's span and events: outside the application's own module path, so
// level directives can filter them apart.
inline constexpr std::string_view kTraceTarget = "http::trace";

class LayeredService final : public Service {
 public:
  explicit LayeredService(Router router) : router_(std::move(router)) {}
  boost::asio::awaitable<Response> handle(Request& req) override;

 private:
  Router router_;
};

// Adds the CORS headers that every non-preflight answer carries.
void add_cors_headers(Response& r);
// The answer to any OPTIONS request.
[[nodiscard]] Response preflight_response();

}  // namespace ovaro::http
