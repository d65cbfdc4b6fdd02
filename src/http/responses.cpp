#include "http/responses.hpp"

#include <utility>

#include "util/json.hpp"

namespace ovaro::http {

Response json_response(unsigned status, const nlohmann::json& body) {
  return text_response(status, kJsonType, util::json_to_string(body));
}

Response json_response(unsigned status, const nlohmann::ordered_json& body) {
  return text_response(status, kJsonType, util::json_to_string(body));
}

Response html_response(unsigned status, std::string page, PageHeaders headers) {
  Response r = text_response(status, kHtmlType, std::move(page));
  if (!headers.cache_control.empty()) {
    r.headers.add("cache-control", headers.cache_control);
  }
  if (!headers.content_security_policy.empty()) {
    r.headers.add("content-security-policy", headers.content_security_policy);
  }
  return r;
}

Response plain_response(unsigned status, std::string text) {
  return text_response(status, kPlainTextType, std::move(text));
}

Response bytes_response(unsigned status, std::string_view media_type, std::string bytes) {
  return text_response(status, media_type, std::move(bytes));
}

}  // namespace ovaro::http
