// The two layers that wrap every answer of the route table: the request trace (a DEBUG span per
// request, its start and finish events, an ERROR line for 5xx) and CORS (any origin, method and
// header; OPTIONS answered here).
#pragma once

#include <functional>
#include <string_view>

#include "http/mask.hpp"
#include "http/router.hpp"
#include "http/service.hpp"

namespace ovaro::http {

// Targets of the trace layer's span and events: outside the application's own module path, so
// level directives can filter them apart.
inline constexpr std::string_view kTraceTarget = "http::trace";

// How the readers of the route `prefix` take a request by `method` whose path holds `capture`
// behind that prefix, decoded once as the route table decodes it: whether it is a share link that
// they accept and which file name the route reads after its key. Start-up hands it in, since the
// readers live above this layer; the request span masks the target by it (`mask_target`).
using PathReader =
    std::function<PathReading(std::string_view method, std::string_view prefix, std::string_view capture)>;

class LayeredService final : public Service {
 public:
  // Without `read_path` no target counts as a share link.
  explicit LayeredService(Router router, PathReader read_path = {})
      : router_(std::move(router)), read_path_(std::move(read_path)) {}
  boost::asio::awaitable<Response> handle(Request& req) override;

 private:
  Router router_;
  PathReader read_path_;
};

// Adds the CORS headers that every non-preflight answer carries.
void add_cors_headers(Response& r);
// The answer to any OPTIONS request.
[[nodiscard]] Response preflight_response();

}  // namespace ovaro::http
