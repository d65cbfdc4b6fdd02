// Editing a file inside a shared folder on a temporary copy next to it: GET "/edit-in/*path"
// makes the copy and answers the editing page; POST "/save-in", "/save-as-in" and "/cleanup-in"
// copy it over the file, copy it to a new name, or remove it. GET "/view-in/*path" opens a
// folder file read-only, without a copy.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "handlers/app_state.hpp"
#include "handlers/inputs.hpp"
#include "http/message.hpp"
#include "ximss.hpp"

namespace ovaro::handlers {

// ".ovaro-tmp-{nanos}-{file}": the name of a temporary copy of `file`.
[[nodiscard]] std::string temp_copy_name(std::uint64_t nanos, std::string_view file);

// The name of the file whose copy `name` would be, when `temp_copy_name` could have given it: the
// prefix, decimal digits, "-" and a plain name (`is_plain_name`), whatever the upload rules say of
// it, since the editing route copies any file of the folder.
[[nodiscard]] std::optional<std::string_view> session_copy_original(std::string_view name);

// A name the save routes accept as a temporary copy: it begins with ".ovaro-tmp-" and is a plain
// name (no "/", "\" or control character, so it names one item of the folder). An absent name
// fails like an empty one.
[[nodiscard]] bool is_temp_name(const std::optional<std::string>& name);

// The storage server's refusal of a copy because the folder holds too many files: reported by the
// server with the number "500" and a text that, lower-cased, holds "too many files".
[[nodiscard]] bool is_file_count_cap(const XimssError& error);

// The client's rate windows, for a folder route that copies or makes a file: false when they are
// spent. One unit of each window is taken.
[[nodiscard]] bool within_rate_windows(const AppState& state, const http::Request& req);

// Whether the item at `path` is there: the mail server's refusal reads as absent; any other
// failure is the status to answer (500, after the WARN line "{what}: {error text}").
boost::asio::awaitable<std::expected<bool, unsigned>> folder_item_present(const AppState& state,
                                                                          const http::Request& req,
                                                                          const std::string& path,
                                                                          std::string_view what);

// The look of a folder save that writes `path`: whether the file is there. Writing over a file
// that is there costs nothing; a save that makes one passes the client's rate windows (429 when
// they are spent), so that a folder key cannot fill its folder without end. A look that fails is
// never taken for absence: its status (`folder_item_present`) is answered.
boost::asio::awaitable<std::expected<bool, unsigned>> save_target_present(const AppState& state,
                                                                          const http::Request& req,
                                                                          const std::string& path,
                                                                          std::string_view what);

boost::asio::awaitable<http::Response> edit_in(const AppState& state, http::Request& req, std::string path);

boost::asio::awaitable<http::Response> save_in(const AppState& state, http::Request& req, std::string path,
                                               TempQuery query);

boost::asio::awaitable<http::Response> save_as_in(const AppState& state, http::Request& req, std::string path,
                                                  TempQuery query);

boost::asio::awaitable<http::Response> cleanup_in(const AppState& state, http::Request& req,
                                                  std::string path);

boost::asio::awaitable<http::Response> view_in(const AppState& state, http::Request& req, std::string path);

}  // namespace ovaro::handlers
