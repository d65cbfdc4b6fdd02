/*
 * Implements the upload-area helpers and the area itself. Ids join a prefix, the process id and a
 * unique nanosecond reading; the limit check compares Content-Length with the configured byte
 * limit; a failed stream maps to 413 or 500. UploadArea holds the storage client, its id and the
 * executor of the task that opened it. A single released_ flag makes sure clear_uploaded is issued
 * once: either awaited by release(), or spawned detached by the destructor or by a release that
 * finds its task cancelled.
 */
#include "handlers/upload_area.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "filename.hpp"
#include "handlers/request_info.hpp"
#include "platform/platform.hpp"
#include "util/unique_time.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;

std::string make_upload_id(std::string_view prefix) {
  return fmt::format("{}-{}-{}", prefix, platform::process_id(), util::unique_unix_nanos());
}

bool declared_over_limit(const AppState& state, const http::Request& req) {
  const auto declared = declared_length(req.headers);
  // A missing or unreadable Content-Length gives false: such bodies, chunked ones included, meet
  // only the limit enforced while they stream.
  return declared && *declared > state.config->server.max_upload_bytes();
}

bool upload_over_limit(const XimssError& error) {
  return error.over_limit;
}

unsigned upload_failure_status(const XimssError& error) {
  return upload_over_limit(error) ? 413u : 500u;
}

bool guest_may_write_name(std::string_view name, const Config& config) {
  return validate_filename(name, config.policy.upload_denylist).has_value() && !hidden_from_listing(name);
}

UploadArea::UploadArea(std::shared_ptr<XimssClient> ximss, std::string id, asio::any_io_executor executor)
    : ximss_(std::move(ximss)), id_(std::move(id)), executor_(std::move(executor)) {}

// std::exchange marks the source as released, so its destructor spawns no clear: the area now
// belongs to the new object alone.
UploadArea::UploadArea(UploadArea&& other) noexcept
    : ximss_(std::move(other.ximss_)),
      id_(std::move(other.id_)),
      executor_(std::move(other.executor_)),
      released_(std::exchange(other.released_, true)) {}

// An area left unreleased, because the handler threw or was cancelled before it awaited release(),
// is still cleared by a detached task.
UploadArea::~UploadArea() {
  if (!released_) {
    release_in_background();
  }
}

asio::awaitable<UploadArea> UploadArea::open(const AppState& state, std::string upload_id) {
  // This executor is the one the background clear later runs on, so it must come from the task
  // that owns the area.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return UploadArea(state.ximss, std::move(upload_id), std::move(executor));
}

asio::awaitable<void> UploadArea::release() {
  if (released_) {
    co_return;
  }
  // A cancelled task may not wait any more: the clearing then goes on without it.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    release_in_background();
    co_return;
  }
  // Set before the await: if the wait ends in cancellation, the destructor then sees the area as
  // released and spawns no second clear.
  released_ = true;
  (void)co_await ximss_->clear_uploaded(id_);
}

void UploadArea::release_in_background() {
  released_ = true;
  // The lambda copies the client pointer and the id, so the detached task does not depend on this
  // object or its handler outliving the spawn; its result is discarded.
  asio::co_spawn(
      executor_,
      [ximss = ximss_, id = id_]() -> asio::awaitable<void> {
        (void)co_await ximss->clear_uploaded(id, kBackgroundCommandLimit);
      },
      asio::detached);
}

}  // namespace ovaro::handlers
