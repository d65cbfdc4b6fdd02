// The drop folder: PUT /upload/*path streams one file into a shared folder (rate-limited, checked
// before any byte moves, stored under a free name by the collision policy), and GET /upload/*path
// shows the folder's page with its uploader and the buttons that create blank office documents.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "handlers/app_state.hpp"
#include "http/message.hpp"

namespace ovaro::handlers {

// 201 {"bytes":declared length or 0,"ok":true,"stored":name} once the body is stored in the
// folder; every refusal is a short plain text (possibly empty). The body is streamed to the mail
// server while it arrives and never held whole.
boost::asio::awaitable<http::Response> upload_put(const AppState& state, http::Request& req,
                                                  std::string path);

// 200 with the drop-folder page; 400 for a path that does not parse, 404 for a share that does not
// open for uploads. Refusals are bare statuses. Nothing is logged.
boost::asio::awaitable<http::Response> upload_page(const AppState& state, http::Request& req,
                                                   std::string path);

// "gw-{process id}-{n}", n counting from 1 per process, one atomic step per call.
[[nodiscard]] std::string next_upload_id();

// The store name tried after `base` was taken for the n-th time: "report.pdf" gives
// "report-1.pdf", "archive.tar.gz" "archive.tar-1.gz", "README" "README-1", "notes." "notes.-1".
[[nodiscard]] std::string numbered_candidate(std::string_view base, unsigned n);

}  // namespace ovaro::handlers
