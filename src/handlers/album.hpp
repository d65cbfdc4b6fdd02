// Photo albums: a stored record that names image files in one folder of its owner's storage. The
// gallery page with the ratings and notes so far, the images themselves, and the post through
// which a visitor rates and annotates one image. Posts to one album run one after another under
// the album's record lock, so no rating or note is lost between them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "handlers/app_state.hpp"
#include "handlers/inputs.hpp"
#include "http/message.hpp"

namespace ovaro::handlers {

// GET /album/~{account}/{album}/pwd/{key}: the gallery page (or the empty-album page), or the
// empty refusal (400, 404, 500, 403).
boost::asio::awaitable<http::Response> album_page(const AppState& state, http::Request& req,
                                                  std::string path);

// GET /album-img/~{account}/{album}/pwd/{key}/{image}: the bytes of one listed image.
boost::asio::awaitable<http::Response> album_image(const AppState& state, http::Request& req,
                                                   std::string path);

// POST /album/~{account}/{album}/pwd/{key}/: one visitor's rating and/or note on one listed image;
// 200 {"ok":true}, or the empty refusal.
boost::asio::awaitable<http::Response> album_action(const AppState& state, http::Request& req,
                                                    std::string path, AlbumActionForm form);

namespace album {

// Text made safe inside a double-quoted string literal of an inline script: backslash, double
// quote, line feed and carriage return escaped, and "<" written \u003c so no "</script>" ends it.
[[nodiscard]] std::string json_script_escape(std::string_view text);

// True when `record` is an object whose `images` array holds an object with `name` byte-equal to
// `name`.
[[nodiscard]] bool album_has_image(const nlohmann::json& record, std::string_view name);

// The position in `ratings` (an array) of the first object whose `email` and `image` are texts
// byte-equal to the given ones.
[[nodiscard]] std::optional<std::size_t> find_rating_index(const nlohmann::json& ratings,
                                                           std::string_view email, std::string_view image);

// The Content-Type an image is served with, chosen by the extension of its name (the text after
// the last ".", or the whole name), without regard to ASCII case.
[[nodiscard]] std::string_view image_content_type(std::string_view name);

// True for names whose extension marks a document that can run script when opened by itself
// (SVG, HTML, XML): such files are served sandboxed and never sniffed.
[[nodiscard]] bool is_active_image(std::string_view name);

// The statistics object that the page script reads: per image name the average stars (two
// decimals), the number of ratings and the notes, built in one pass over `ratings` and `notes`.
[[nodiscard]] std::string album_stats_script(const nlohmann::json& record);

}  // namespace album

}  // namespace ovaro::handlers
