// Percent-decoding of URL and form text, and the lossy reading of decoded bytes as UTF-8. The
// decoders yield raw bytes; whether those bytes must be valid UTF-8 is the caller's rule.
#pragma once

#include <string>
#include <string_view>

namespace ovaro::util {

// The value of one hexadecimal digit, or -1 for any other byte.
[[nodiscard]] int hex_digit_value(char c);

// Decodes every "%" followed by two hexadecimal digits into its byte; a "%" without them is kept
// as it is. "+" stays "+" (paths and captures).
[[nodiscard]] std::string percent_decode_bytes(std::string_view text);

// As `percent_decode_bytes`, but a "+" is a space, as in
// "application/x-www-form-urlencoded" names and values. An escaped plus ("%2B") stays a plus.
[[nodiscard]] std::string form_decode_bytes(std::string_view text);

// The bytes as UTF-8 text, each maximal ill-formed subpart replaced by one U+FFFD (the
// substitution practice of Unicode 15 section 3.9 and the WHATWG decoder).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
// The same for bytes the caller gives away: valid text comes back as it is, without a copy.
[[nodiscard]] std::string utf8_lossy(std::string&& bytes);

}  // namespace ovaro::util
