// The one JSON reader of the process, for request bodies and for records loaded from storage
// alike: strict RFC 8259 text with a nesting limit, so no input can exhaust the stack, and the
// compact writer whose output every record rewrite and JSON reply uses.
#pragma once

#include <cstdint>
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
    Syntax,   // not one JSON value (a byte-order mark, a NUL byte, trailing bytes and invalid UTF-8 included)
    TooDeep,  // nested deeper than kJsonDepthLimit
  };
  Kind kind = Kind::Syntax;
  std::string message;  // the parser's own words, as valid UTF-8; "recursion limit exceeded" for TooDeep
};

// Called with every member name of the outermost object, in document order, repeats included.
using TopKeyObserver = std::function<void(const std::string&)>;

// Parses exactly one JSON value from `text`. Duplicate member names keep their last value. A
// number that a double cannot carry exactly in its shortest form (an integer beyond 64 bits,
// more digits than a double holds, 1e-400) is kept as its own text, in a binary value of subtype
// `kRawNumberSubtype`, so that a rewrite gives it back unchanged; readers see it as a value of
// another type and take their default. Write such values only through `json_to_string`.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_json(std::string_view text,
                                                                  const TopKeyObserver& on_top_key = {});

// The subtype of the binary values that hold a number's own text.
inline constexpr std::uint64_t kRawNumberSubtype = 0x4E;  // 'N'

// The text of a number kept by `parse_json`, or nullptr when `value` is no such number.
[[nodiscard]] const nlohmann::json::binary_t* raw_number(const nlohmann::json& value);

// Compact text: no white space, object keys in the order the value holds them (byte order for
// `nlohmann::json`, insertion order for `ordered_json`), only the escapes JSON requires, every
// other character as its UTF-8 bytes, numbers kept by `parse_json` as their text. Bytes that are
// not UTF-8 become U+FFFD instead of throwing.
[[nodiscard]] std::string json_to_string(const nlohmann::json& value);
[[nodiscard]] std::string json_to_string(const nlohmann::ordered_json& value);

}  // namespace ovaro::util
