/*
 * Escapes text for HTML, percent-encodes and decodes URL paths, decodes XML character references
 * and converts between bytes and Base64, each as a function of its input alone. One escaping
 * template serves both HTML variants, and one percent encoder takes a keep rule from each public
 * encoder. The XML decoder resolves names through `reference_value` and writes them with
 * `append_utf8`. Only Base64 decoding reports an error.
 */
#include "escape.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/percent.hpp"

namespace ovaro {

namespace {

// The flag alone separates the two public variants. The extra eighth of capacity is only a first
// guess, and the string grows past it when entities are dense.
template <bool EscapeApostrophe>
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        if (EscapeApostrophe) {
          out.append("&#39;");
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Callers pass only scalar values from `reference_value`, so no surrogate reaches here. U+00E9
// takes two bytes: 0xC0 | (0xE9 >> 6) is 0xC3 and 0x80 | (0xE9 & 0x3F) is 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The value of a numeric reference body ("65" or "x41"), or nothing when it is malformed or not
// a Unicode scalar value.
std::optional<char32_t> numeric_reference(std::string_view body) {
  // A leading lower-case "x" selects base 16, so "x41" is 65 and "41" is 41. An "x" alone is empty
  // after the prefix and is refused.
  int base = 10;
  if (body.starts_with('x')) {
    base = 16;
    body.remove_prefix(1);
  }
  if (body.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : body) {
    const int digit = util::hex_digit_value(c);
    if (digit < 0 || digit >= base) {
      return std::nullopt;
    }
    // Saturates above the last code point so a long run of digits cannot wrap around.
    value = std::min<std::uint32_t>(value * base + digit, 0x110000);
  }
  // A long number has saturated to 0x110000 and fails here, as do zero and U+D800 to U+DFFF.
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return std::nullopt;
  }
  return static_cast<char32_t>(value);
}

bool is_reference_char(char c) {
  return c == '#' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The character that a reference between "&" and ";" stands for.
std::optional<char32_t> reference_value(std::string_view name) {
  // Names match case-sensitively, so "&AMP;" finds nothing and stays as written.
  if (name == "amp") {
    return U'&';
  }
  if (name == "lt") {
    return U'<';
  }
  if (name == "gt") {
    return U'>';
  }
  if (name == "quot") {
    return U'"';
  }
  if (name == "apos") {
    return U'\'';
  }
  if (name.starts_with('#')) {
    return numeric_reference(name.substr(1));
  }
  return std::nullopt;
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The alphabet reversed at compile time. Each alphabet byte maps to its six-bit value, and every
// other byte, "=" included, maps to -1, which the decoder reports as an invalid byte.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

// Every byte for which `keep` is false becomes "%" and two upper-case hexadecimal digits.
template <class Keep>
std::string percent_encode(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      // The high and low four bits pick the two digits: a space (0x20) becomes "%20", and the
      // bytes 0xC3 0xA9 become "%C3%A9".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string html_escape(std::string_view text) {
  return escape_html<true>(text);
}

std::string attr_escape(std::string_view text) {
  return escape_html<false>(text);
}

bool is_web_address(std::string_view address) {
  const auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!address.empty() && outer(address.front())) {
    address.remove_prefix(1);
  }
  while (!address.empty() && outer(address.back())) {
    address.remove_suffix(1);
  }
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::string scheme;
  for (const char c : address) {
    if (c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    // A ":" with no letter before it fails the scheme-character test below, so ":x" counts as
    // relative.
    if (c == ':' && !scheme.empty()) {
      return util::ascii_iequals(scheme, "http") || util::ascii_iequals(scheme, "https");
    }
    // Only a letter may start the scheme, with digits, "+", "-" and "." allowed after it. So
    // "1http:x" and "/a:b" end here as relative addresses.
    const bool scheme_char =
        letter(c) || (!scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!scheme_char) {
      // No scheme: the browser resolves the address against the page's own.
      return true;
    }
    scheme.push_back(c);
  }
  return true;
}

std::string encode_component(std::string_view text) {
  return percent_encode(text, [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

// Anything outside 0x21 to 0x7E fails the range test first, and "a b?c/d" becomes "a%20b%3Fc/d".
std::string encode_segment(std::string_view text) {
  static constexpr std::string_view kEncoded = " \"#%<>?[\\]^`{|}";
  return percent_encode(text, [](unsigned char c) {
    return c > 0x20 && c < 0x7F && kEncoded.find(static_cast<char>(c)) == std::string_view::npos;
  });
}

// `first` marks whether a segment has been written, so "/" goes only between kept ones. "/a//b/"
// splits into "", "a", "", "b", "" and comes back as "/a//b/", or as "a/b" with `drop_empty`.
std::string encode_segments(std::string_view path, SegmentEncoder encode, bool drop_empty) {
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash - start);
    if (!(drop_empty && segment.empty())) {
      if (!first) {
        out.push_back('/');
      }
      out += encode(segment);
      first = false;
    }
    if (slash == std::string_view::npos) {
      return out;
    }
    start = slash + 1;
  }
}

std::string encode_path_unreserved(std::string_view path) {
  return encode_segments(path, encode_component, false);
}

std::string percent_decode(std::string_view text) {
  // The bytes are decoded before the UTF-8 reading, so "%C3%A9" is judged as one two-byte
  // character, not two stray bytes.
  return util::utf8_lossy(util::percent_decode_bytes(text));
}

std::string xml_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    out.append(text.substr(i, amp - i));
    if (amp == std::string_view::npos) {
      break;
    }
    i = amp + 1;
    // A reference holds only "#" and ASCII letters or digits before its ";", so the scan stops
    // early and a text full of bare "&" stays linear.
    std::size_t end = i;
    while (end < text.size() && is_reference_char(text[end])) {
      ++end;
    }
    const bool terminated = end < text.size() && text[end] == ';';
    const std::optional<char32_t> decoded =
        terminated ? reference_value(text.substr(i, end - i)) : std::nullopt;
    // A failed reference keeps its "&", and scanning resumes just after it, so the rest is copied
    // as plain text. Both "a&b;" and "&#0;" come back unchanged.
    if (!decoded) {
      out.push_back('&');
      continue;
    }
    append_utf8(out, *decoded);
    i = end + 1;
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out.push_back(kBase64Alphabet[(n >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(n >> 12) & 0x3F]);
    out.push_back(kBase64Alphabet[(n >> 6) & 0x3F]);
    out.push_back(kBase64Alphabet[n & 0x3F]);
  }
  // A tail of one or two bytes is filled with zero bits and padded. "M" gives indices 19 and 16,
  // that is "TQ==", and "Ma" gives "TWE=".
  const std::size_t left = bytes.size() - i;
  if (left == 1) {
    const std::uint32_t n = b[i] << 16;
    out.push_back(kBase64Alphabet[(n >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(n >> 12) & 0x3F]);
    out.append("==");
  } else if (left == 2) {
    const std::uint32_t n = (b[i] << 16) | (b[i + 1] << 8);
    out.push_back(kBase64Alphabet[(n >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(n >> 12) & 0x3F]);
    out.push_back(kBase64Alphabet[(n >> 6) & 0x3F]);
    out.push_back('=');
  }
  return out;
}

// The final return serves a `kind` outside the three enumerators. The "#" flag counts "0x" within
// the width of four, so byte 10 prints as "0x0a".
std::string base64_error_text(const Base64Error& error) {
  switch (error.kind) {
    case Base64Error::Kind::InvalidLength:
      return fmt::format("invalid length {}", error.offset);
    case Base64Error::Kind::InvalidByte:
      return fmt::format("invalid byte {:#04x} at offset {}", error.byte, error.offset);
    case Base64Error::Kind::InvalidLastSymbol:
      return fmt::format("invalid last symbol {:#04x} at offset {}", error.byte, error.offset);
  }
  return "invalid input";
}

std::expected<std::string, Base64Error> base64_decode(std::string_view text) {
  // After this check a non-empty text has at least four symbols, so reading the second-to-last one
  // below stays in range.
  if (text.size() % 4 != 0) {
    return std::unexpected(Base64Error{Base64Error::Kind::InvalidLength, text.size()});
  }
  // Padding may only close the last quad, as "xx==" or "xxx=".
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  // Written in place: a file of many megabytes is decoded without growing its buffer byte by byte.
  std::string out(text.size() / 4 * 3 - padding, '\0');
  char* to = out.data();
  const auto* from = reinterpret_cast<const unsigned char*>(text.data());
  // The padded quad stays out of the main loop. "TWE=" has padding 1, an output of 3 - 1 = 2 bytes
  // and no whole quad.
  const std::size_t whole_quads = text.size() - (padding > 0 ? 4 : 0);
  for (std::size_t quad = 0; quad < whole_quads; quad += 4) {
    const int a = kBase64Values[from[quad]];
    const int b = kBase64Values[from[quad + 1]];
    const int c = kBase64Values[from[quad + 2]];
    const int d = kBase64Values[from[quad + 3]];
    if ((a | b | c | d) < 0) {
      const std::size_t k = a < 0 ? 0 : b < 0 ? 1 : c < 0 ? 2 : 3;
      return std::unexpected(Base64Error{Base64Error::Kind::InvalidByte, quad + k, from[quad + k]});
    }
    const auto n = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    to[0] = static_cast<char>(n >> 16);
    to[1] = static_cast<char>(n >> 8);
    to[2] = static_cast<char>(n);
    to += 3;
  }
  if (padding == 0) {
    return out;
  }
  const std::size_t quad = text.size() - 4;
  const std::size_t symbols = 4 - padding;
  std::uint32_t n = 0;
  for (std::size_t k = 0; k < symbols; ++k) {
    // A "=" before the padding maps to -1 here, so "a=b=" fails at offset 1.
    const int value = kBase64Values[from[quad + k]];
    if (value < 0) {
      return std::unexpected(Base64Error{Base64Error::Kind::InvalidByte, quad + k, from[quad + k]});
    }
    n |= static_cast<std::uint32_t>(value) << (18 - 6 * k);
  }
  // Bits below the last whole byte must be zero, or two texts would decode to the same bytes.
  if ((symbols == 2 ? (n & 0xFFFF) : (n & 0xFF)) != 0) {
    // "TWF=" leaves 0x40 from "F" (5) in the low byte and is refused at offset 2. "TWE=" leaves
    // zero and decodes to "Ma".
    const std::size_t offset = quad + symbols - 1;
    return std::unexpected(Base64Error{Base64Error::Kind::InvalidLastSymbol, offset, from[offset]});
  }
  to[0] = static_cast<char>(n >> 16);
  if (symbols == 3) {
    to[1] = static_cast<char>(n >> 8);
  }
  return out;
}

}  // namespace ovaro
