#include "handlers/health.hpp"

namespace ovaro::handlers {

http::Response health() {
  return http::text_response(200, "application/json", R"({"service":"ovaro-gateway-helper","status":"ok"})");
}

http::Response fallback_not_found() {
  return http::text_response(404, "text/plain; charset=utf-8", "not found");
}

}  // namespace ovaro::handlers
