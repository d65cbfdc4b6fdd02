#include "handlers/debug.hpp"

#include <nlohmann/json.hpp>

#include "escape.hpp"
#include "url_parse.hpp"
#include "ximss.hpp"

namespace ovaro::handlers {

namespace {

http::Response json_response(unsigned status, const nlohmann::json& body) {
  return http::text_response(status, "application/json",
                             body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string strip_key_elements(std::string_view xml) {
  static constexpr std::string_view kOpen = "<key>";
  static constexpr std::string_view kClose = "</key>";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto open = xml.find(kOpen, pos);
    if (open == std::string_view::npos) {
      out.append(xml.substr(pos));
      return out;
    }
    out.append(xml.substr(pos, open - pos));
    const auto close = xml.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) {
      return out;
    }
    pos = close + kClose.size();
  }
}

http::Response debug_parse(std::string_view capture) {
  const auto parsed = parse_path("/" + percent_decode(capture));
  if (!parsed) {
    return json_response(400, {{"error", url_error_text(parsed.error())}});
  }
  // nlohmann::json objects keep their keys in byte order.
  return json_response(200, {{"key", parsed->key},
                             {"op", parsed->op},
                             {"remainder", parsed->remainder},
                             {"resource_path", parsed->resource_path},
                             {"user_domain", parsed->user_domain},
                             {"ximss_path", parsed->ximss_path()}});
}

boost::asio::awaitable<http::Response> debug_attr(const AppState& state, std::string_view capture) {
  const std::string path = percent_decode(capture);
  auto attrs = co_await state.ximss->file_attr_read(path);
  if (!attrs) {
    co_return json_response(500, {{"error", ximss_error_text(attrs.error())}});
  }
  co_return json_response(200, {{"attr_xml", strip_key_elements(*attrs)}, {"path", path}});
}

}  // namespace ovaro::handlers
