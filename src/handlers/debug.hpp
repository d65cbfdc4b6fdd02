// The two diagnostic routes: how a share-link path parses, and which share attributes the mail
// server keeps for a stored item (without its key).
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "handlers/app_state.hpp"
#include "http/message.hpp"

namespace ovaro::handlers {

// 200 with the parsed path as JSON, or 400 {"error": ...}. `path` is the route's capture, already
// decoded once; it is decoded once more here. It shows what the grammar parses, hostile paths
// included: this route reads no storage.
boost::asio::awaitable<http::Response> debug_parse(const AppState& state, http::Request& req,
                                                   std::string path);

// 200 {"attr_xml": ..., "path": ...} with every key element cut out, or 500 {"error": ...}.
boost::asio::awaitable<http::Response> debug_attr(const AppState& state, http::Request& req,
                                                  std::string path);

// The attribute text with every "<key>...</key>" cut out; an unterminated "<key>" is cut with
// everything after it.
[[nodiscard]] std::string strip_key_elements(std::string_view attr_xml);

}  // namespace ovaro::handlers
