#include "handlers/upload_area.hpp"

#include <fmt/format.h>

#include "filename.hpp"
#include "handlers/request_info.hpp"
#include "platform/platform.hpp"
#include "util/unique_time.hpp"

namespace ovaro::handlers {

std::string make_upload_id(std::string_view prefix) {
  return fmt::format("{}-{}-{}", prefix, platform::process_id(), util::unique_unix_nanos());
}

bool declared_over_limit(const AppState& state, const http::Request& req) {
  const auto declared = declared_length(req.headers);
  return declared && *declared > state.config->server.max_upload_bytes();
}

bool upload_over_limit(const XimssError& error) {
  return error.over_limit;
}

bool guest_may_write_name(std::string_view name, const Config& config) {
  return validate_filename(name, config.policy.upload_denylist).has_value() && !hidden_from_listing(name);
}

boost::asio::awaitable<void> release_upload(const AppState& state, const std::string& upload_id) {
  (void)co_await state.ximss->clear_uploaded(upload_id);
}

}  // namespace ovaro::handlers
