/*
 * Builds the shared response forms: each wraps `text_response` with a fixed or given Content-Type,
 * and pages and attachments add headers on top. `attachment_disposition` turns any file name,
 * however malformed its bytes, into a Content-Disposition value. It writes an ASCII `filename`
 * and, for non-ASCII names, an RFC 5987 `filename*`.
 */
#include "http/responses.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace ovaro::http {

Response json_response(unsigned status, const nlohmann::json& body) {
  return text_response(status, kJsonType, util::json_to_string(body));
}

Response json_response(unsigned status, const nlohmann::ordered_json& body) {
  return text_response(status, kJsonType, util::json_to_string(body));
}

Response html_response(unsigned status, std::string page, PageHeaders headers) {
  Response r = text_response(status, kHtmlType, std::move(page));
  // An empty view means "leave out", so the default `PageHeaders{}` adds no header.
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

namespace {

// RFC 5987 attr-char: ALPHA / DIGIT / "!" / "#" / "$" / "&" / "+" / "-" / "." / "^" / "_" / "`"
// / "|" / "~".
bool is_attr_char(unsigned char c) {
  // Tests ASCII bytes only, so every byte from 0x80 up is percent-encoded in `filename*`.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_c1_control(const unsigned char* at, std::size_t length) {
  // C1 controls U+0080–U+009F are encoded in UTF-8 as C2 80 to C2 9F, so only two-byte sequences
  // need this test.
  return length == 2 && at[0] == 0xC2 && at[1] <= 0x9F;
}

}  // namespace

bool header_value_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Only C0 controls other than tab, and DEL, are refused. Bytes from 0x80 up pass.
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

std::string attachment_disposition(std::string_view file_name) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  const auto* bytes = reinterpret_cast<const unsigned char*>(file_name.data());
  std::string quoted;
  std::string extended;
  bool non_ascii = false;
  std::size_t i = 0;
  while (i < file_name.size()) {
    std::size_t subpart = 0;
    // A length of 0 marks an invalid sequence. `subpart` then gives the bytes to step over, and
    // those bytes become one "_".
    std::size_t length = util::utf8_sequence_at(bytes, file_name.size(), i, subpart);
    const bool replaced =
        length == 0 || bytes[i] < 0x20 || bytes[i] == 0x7F || is_c1_control(bytes + i, length);
    if (length == 0) {
      length = subpart;
    }
    if (replaced) {
      quoted.push_back('_');
      extended.push_back('_');
    } else if (length > 1) {
      non_ascii = true;
      quoted.push_back('_');
      for (std::size_t k = 0; k < length; ++k) {
        extended.push_back('%');
        extended.push_back(kHex[bytes[i + k] >> 4]);
        extended.push_back(kHex[bytes[i + k] & 0x0F]);
      }
    } else {
      const unsigned char c = bytes[i];
      // Example: "a b\"é.txt" gives quoted `a b\"_.txt` and extended `a%20b%22%C3%A9.txt`. The "é"
      // (C3 A9) sets `non_ascii` and becomes one "_" in the quoted name.
      if (c == '"' || c == '\\') {
        quoted.push_back('\\');
      }
      quoted.push_back(static_cast<char>(c));
      if (is_attr_char(c)) {
        extended.push_back(static_cast<char>(c));
      } else {
        extended.push_back('%');
        extended.push_back(kHex[c >> 4]);
        extended.push_back(kHex[c & 0x0F]);
      }
    }
    i += length;
  }
  // Replaced control or invalid bytes do not set `non_ascii`, so a name that is only ASCII plus
  // such bytes gets the plain form alone.
  if (!non_ascii) {
    return fmt::format("attachment; filename=\"{}\"", quoted);
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", quoted, extended);
}

Response attachment_response(unsigned status, std::string_view media_type, std::string bytes,
                             std::string_view file_name) {
  Response r = bytes_response(status, media_type, std::move(bytes));
  // Together, the three headers stop content sniffing, run any rendered content in a sandbox, and
  // make the browser save the file.
  r.headers.add("x-content-type-options", "nosniff");
  r.headers.add("content-security-policy", "sandbox");
  r.headers.add("content-disposition", attachment_disposition(file_name));
  return r;
}

}  // namespace ovaro::http
