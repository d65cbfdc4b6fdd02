/*
 * The two diagnostic routes answer in JSON: debug_parse decodes its capture a second time, puts
 * "/" before it and reports the parsed share-link fields or the grammar's error, and debug_attr
 * reads a stored item's attributes from the mail server. strip_key_elements then removes the key
 * from that attribute text, scanning forward from a cursor that moves past each closing tag.
 */
#include "handlers/debug.hpp"

#include <nlohmann/json.hpp>

#include "escape.hpp"
#include "http/responses.hpp"
#include "url_parse.hpp"
#include "ximss.hpp"

namespace ovaro::handlers {

using http::json_response;

std::string strip_key_elements(std::string_view xml) {
  static constexpr std::string_view kOpen = "<key>";
  static constexpr std::string_view kClose = "</key>";
  std::string out;
  std::size_t pos = 0;
  // Example: "a<key>x</key>b" copies "a", finds "</key>" at 7, moves the cursor to 13 and copies
  // "b", giving "ab".
  for (;;) {
    const auto open = xml.find(kOpen, pos);
    if (open == std::string_view::npos) {
      out.append(xml.substr(pos));
      return out;
    }
    out.append(xml.substr(pos, open - pos));
    // The search for the closing tag starts after the opening one.
    const auto close = xml.find(kClose, open + kOpen.size());
    // An opening tag with no closing tag drops everything after it, so no part of an unterminated
    // key is returned.
    if (close == std::string_view::npos) {
      return out;
    }
    pos = close + kClose.size();
  }
}

boost::asio::awaitable<http::Response> debug_parse(const AppState&, http::Request&, std::string path) {
  const auto parsed = parse_path("/" + percent_decode(path));
  if (!parsed) {
    co_return json_response(400, nlohmann::json{{"error", url_error_text(parsed.error())}});
  }
  // nlohmann::json objects keep their keys in byte order.
  co_return json_response(200, nlohmann::json{{"key", parsed->key},
                                              {"op", parsed->op},
                                              {"remainder", parsed->remainder},
                                              {"resource_path", parsed->resource_path},
                                              {"user_domain", parsed->user_domain},
                                              {"ximss_path", parsed->ximss_path()}});
}

boost::asio::awaitable<http::Response> debug_attr(const AppState& state, http::Request&,
                                                  std::string capture) {
  const std::string path = percent_decode(capture);
  auto attrs = co_await state.ximss->file_attr_read(path);
  // Any read failure, a missing item included, answers 500 with the error text.
  if (!attrs) {
    co_return json_response(500, nlohmann::json{{"error", ximss_error_text(attrs.error())}});
  }
  co_return json_response(200, nlohmann::json{{"attr_xml", strip_key_elements(*attrs)}, {"path", path}});
}

}  // namespace ovaro::handlers
