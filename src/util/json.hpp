// The one JSON reader of the process, for request bodies and for records loaded from storage
// alike: strict RFC 8259 text with a nesting limit, so no input can exhaust the stack, and the
// compact writer whose output every record rewrite and JSON reply uses.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovaro::util {

// Containers may nest this deep; the parser stops at the next level, before building it.
inline constexpr int kJsonDepthLimit = 128;

struct JsonError {
  enum class Kind {
    Syntax,   // not one JSON value (a byte-order mark, trailing bytes and invalid UTF-8 included)
    TooDeep,  // nested deeper than kJsonDepthLimit
  };
  Kind kind = Kind::Syntax;
  std::string message;  // the parser's own words, as valid UTF-8; "recursion limit exceeded" for TooDeep
};

// Called with every member name of the outermost object, in document order, repeats included.
using TopKeyObserver = std::function<void(const std::string&)>;

// Parses exactly one JSON value from `text`. Duplicate member names keep their last value.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_json(std::string_view text,
                                                                  const TopKeyObserver& on_top_key = {});

// Compact text: no white space, object keys in the order the value holds them (byte order for
// `nlohmann::json`, insertion order for `ordered_json`), only the escapes JSON requires, every
// other character as its UTF-8 bytes. Bytes that are not UTF-8 become U+FFFD instead of throwing.
[[nodiscard]] std::string json_to_string(const nlohmann::json& value);
[[nodiscard]] std::string json_to_string(const nlohmann::ordered_json& value);

}  // namespace ovaro::util
