// Unicode text rules that guest input is normalised with: trimming of White_Space at both ends
// and the full (not per-character) lower and upper case mappings of the root locale, so "ß"
// upper-cases to "SS" and "İ" lower-cases to "i̇" whatever the host's locale is.
#pragma once

#include <string>
#include <string_view>

namespace ovaro::util {

// `text` without the characters of the White_Space property at either end. An ill-formed byte
// ends the trimming like any other non-blank character.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// Full case mappings of UTF-8 text; ill-formed bytes become U+FFFD.
[[nodiscard]] std::string to_lower_full(std::string_view text);
[[nodiscard]] std::string to_upper_full(std::string_view text);

}  // namespace ovaro::util
