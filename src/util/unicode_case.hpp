// Full Unicode case mapping of UTF-8 text (one code point may map to several: "İ" lower-cases to
// "i̇"), for comparisons that must not depend on how a name was capitalised.
#pragma once

#include <string>
#include <string_view>

namespace ovaro::util {

// The text in lower case by the locale-independent full mapping; byte sequences that are not
// UTF-8 come out as U+FFFD.
[[nodiscard]] std::string unicode_lower(std::string_view text);

}  // namespace ovaro::util
