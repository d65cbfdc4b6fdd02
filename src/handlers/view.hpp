// GET /view/*path: the read-only page of a share link for a folder (its files, each with a
// download link and, for office documents, one to the read-only editor) or for a single file.
// The downloads are served by the mail server's own web interface; this page only links there.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "handlers/app_state.hpp"
#include "http/message.hpp"

namespace ovaro::handlers {

// 200 with the folder page or, when the shared item's name holds a ".", the single-file page;
// 400 for a path that does not parse, 404 for a share that does not open or a folder that
// cannot be listed. Refusals are bare statuses. Nothing is logged.
boost::asio::awaitable<http::Response> view_folder_page(const AppState& state, http::Request& req,
                                                        std::string path);

}  // namespace ovaro::handlers
