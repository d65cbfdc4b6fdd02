// Text helpers shared by every route: HTML escaping for page templates, the decoding of request
// paths and of XML character references, strict Base64 for storage file contents, and the bare
// status response for refusals.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace ovaro {

// A response with only the status: no header fields of its own, an empty body.
using http::status_response;

// Escapes "&", "<", ">", the double quote and the apostrophe ("&#39;"), for element text and
// for attribute values in either kind of quotes. Not idempotent: "&amp;" becomes "&amp;amp;".
[[nodiscard]] std::string html_escape(std::string_view text);

// As `html_escape`, but the apostrophe is kept: for attribute values in double quotes only.
[[nodiscard]] std::string attr_escape(std::string_view text);

// Whether a link to `address` (as written into an `href`, escaped) leads to a web page: a scheme of
// "http" or "https" in any letter case, or none at all (relative to the page, "//host/x" included).
// The scheme is read as a browser reads it: control characters and blanks at either end do not
// count, nor tabs and line breaks anywhere. Any other scheme ("javascript:", "data:", "mailto:") is
// no web address, since a browser would run or hand over what it names instead of loading a page.
[[nodiscard]] bool is_web_address(std::string_view address);

// Percent-encodes one URL component by the unreserved rule: ASCII letters, digits, "-", ".", "_"
// and "~" stay, every other byte becomes "%" and two upper-case hexadecimal digits.
[[nodiscard]] std::string encode_component(std::string_view text);

// An encoder of one path segment: `encode_component` or `encode_segment`.
using SegmentEncoder = std::string (*)(std::string_view);

// Each "/"-separated segment of `path` encoded and joined with "/"; empty segments are kept
// unless `drop_empty`.
[[nodiscard]] std::string encode_segments(std::string_view path, SegmentEncoder encode, bool drop_empty);

// `encode_component` applied to each "/"-separated segment; the "/" stay.
[[nodiscard]] std::string encode_path_unreserved(std::string_view path);

// Percent-encodes one path segment of the mail server's web addresses, more lightly than
// `encode_component`: control bytes, space, '"', "#", "%", "<", ">", "?", "[", "\\", "]", "^",
// "`", "{", "|", "}" and every byte of a non-ASCII character are encoded; every other printable
// ASCII character stays, "/" included.
[[nodiscard]] std::string encode_segment(std::string_view text);

// Decodes "%XX" escapes ("+" stays "+"; a "%" without two hex digits is kept), then reads the
// bytes as UTF-8 with each maximal ill-formed subpart replaced by one U+FFFD. Never fails. A
// decoded "%2F" is a "/" like any other.
[[nodiscard]] std::string percent_decode(std::string_view text);

// Decodes the five named XML entities and numeric character references ("&#65;", "&#x41;") in
// one pass, so "&amp;lt;" gives "&lt;". A malformed reference, an unknown name, or a number
// that is not a Unicode scalar value (zero, a surrogate, above U+10FFFF) stays as written.
[[nodiscard]] std::string xml_decode(std::string_view text);

// Standard alphabet with "=" padding, no line breaks.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

struct Base64Error {
  enum class Kind {
    InvalidLength,      // not a multiple of four symbols
    InvalidByte,        // a byte outside the alphabet, white space included, or a misplaced "="
    InvalidLastSymbol,  // the last symbol carries bits that no byte uses: not the canonical form
  };
  Kind kind;
  std::size_t offset = 0;  // of the offending byte; the text's length for `InvalidLength`
  unsigned char byte = 0;  // the offending byte, for `InvalidByte` and `InvalidLastSymbol`

  bool operator==(const Base64Error&) const = default;
};

// The decoder's own description, e.g. "invalid byte 0x0a at offset 4".
[[nodiscard]] std::string base64_error_text(const Base64Error& error);

// Strict decoding: padding required and canonical, no white space anywhere. The empty text
// decodes to no bytes.
[[nodiscard]] std::expected<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace ovaro
