// The two layers that wrap every answer of the route table: the request trace (a DEBUG span per
// request, its start and finish events, an ERROR line for 5xx) and CORS (any origin, method and
// header; OPTIONS answered here).
#pragma once

#include <functional>
#include <string_view>

#include "http/router.hpp"
#include "http/service.hpp"

namespace ovaro::http {

// Targets of the trace layer's span and events: outside the application's own module path, so
// level directives can filter them apart.
inline constexpr std::string_view kTraceTarget = "http::trace";

// Whether `capture`, the rest of a request path behind the route `prefix` decoded once as the
// route table decodes it, is a share link that the route's readers accept. Start-up hands it in,
// since the readers live above this layer. The request span hides only the key of such a link and
// everything after the first "pwd" of any other target.
using ShareLinkTest = std::function<bool(std::string_view prefix, std::string_view capture)>;

class LayeredService final : public Service {
 public:
  // Without `is_share_link` no target counts as a share link.
  explicit LayeredService(Router router, ShareLinkTest is_share_link = {})
      : router_(std::move(router)), is_share_link_(std::move(is_share_link)) {}
  boost::asio::awaitable<Response> handle(Request& req) override;

 private:
  Router router_;
  ShareLinkTest is_share_link_;
};

// Adds the CORS headers that every non-preflight answer carries.
void add_cors_headers(Response& r);
// The answer to any OPTIONS request.
[[nodiscard]] Response preflight_response();

}  // namespace ovaro::http
