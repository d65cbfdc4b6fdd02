// ASCII-only case handling for protocol tokens (header names, level words, extensions): the case
// rules of HTTP and of file extensions are ASCII, never the locale's.
#pragma once

#include <algorithm>
#include <string_view>

namespace ovaro::util {

[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

[[nodiscard]] constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace ovaro::util
