// The storage session's upload area as the save and upload routes use it: the ids that name an
// area, the early refusal of a declared body over the limit, telling a stream stopped at its limit
// from other failures, and the release that every route makes once it has streamed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "handlers/app_state.hpp"
#include "http/message.hpp"
#include "ximss.hpp"

namespace ovaro::handlers {

// "{prefix}-{process id}-{nanoseconds since the epoch}", never repeated within the process.
[[nodiscard]] std::string make_upload_id(std::string_view prefix);

// True when the request's Content-Length is readable and above `server.max_upload_mb` MiB: such a
// body is refused with 413 before any byte is streamed.
[[nodiscard]] bool declared_over_limit(const AppState& state, const http::Request& req);

// True when a streamed upload stopped because the body passed its byte limit (the storage client's
// "upload exceeded {} bytes"); the routes answer that 413 and any other failure 500.
[[nodiscard]] bool upload_over_limit(const XimssError& error);

// The bare status of a failed streamed upload: 413 for the client's body over the limit, 500 for
// everything else.
[[nodiscard]] unsigned upload_failure_status(const XimssError& error);

// True when a guest may give `name` to a file it writes into a shared folder: the file-name rules
// pass (with the configured denylist) and the folder listing does not hide the name. Hidden names
// are metadata, index switches and system files: a guest who could write them would change what
// the owner's folder shows or serves.
[[nodiscard]] bool guest_may_write_name(std::string_view name, const Config& config);

// One upload area in the storage session, opened by a route right before it streams into it. The
// route releases it (`release`) on each of its paths, where its answer needs it. A request that
// its client abandons cancels the handler mid-way, and the handler's waits end: the area is then
// released by a task of its own, so that every area streamed into is cleared exactly once.
class UploadArea {
 public:
  // Binds the area `upload_id` to the calling task's executor.
  static boost::asio::awaitable<UploadArea> open(const AppState& state, std::string upload_id);

  UploadArea(UploadArea&& other) noexcept;
  UploadArea& operator=(UploadArea&&) = delete;
  ~UploadArea();

  [[nodiscard]] const std::string& id() const { return id_; }

  // Clears the area now; whatever the mail server answers changes nothing for the visitor. Only
  // the first call clears.
  boost::asio::awaitable<void> release();

 private:
  UploadArea(std::shared_ptr<XimssClient> ximss, std::string id, boost::asio::any_io_executor executor);
  void release_in_background();

  std::shared_ptr<XimssClient> ximss_;
  std::string id_;
  boost::asio::any_io_executor executor_;
  bool released_ = false;
};

}  // namespace ovaro::handlers
