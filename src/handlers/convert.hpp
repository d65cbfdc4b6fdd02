// GET "/convert/*path" and "/convert-in/*path": a shared document, single or inside a shared
// folder, converted by the editor's conversion service on this machine and sent as a download.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "handlers/app_state.hpp"
#include "handlers/inputs.hpp"
#include "http/message.hpp"

namespace ovaro::handlers {

// The Content-Type of a converted file: the four office formats by their exact (case-sensitive)
// names, "application/octet-stream" for any other.
[[nodiscard]] std::string_view converted_media_type(std::string_view format);

// The source name up to its last "." (the whole name without one), ".", the format:
// "archive.tar.gz" and "pdf" give "archive.tar.pdf".
[[nodiscard]] std::string converted_file_name(std::string_view source_name, std::string_view format);

boost::asio::awaitable<http::Response> convert_file(const AppState& state, http::Request& req,
                                                    std::string path, FormatQuery query);

boost::asio::awaitable<http::Response> convert_in(const AppState& state, http::Request& req, std::string path,
                                                  FormatQuery query);

}  // namespace ovaro::handlers
