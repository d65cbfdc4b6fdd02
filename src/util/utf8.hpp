// Strict UTF-8 checking for texts that arrive as bytes (files, environment values, request
// addresses): overlong forms, surrogates and code points above U+10FFFF are refused, as every UTF-8
// decoder must. One scanner serves both the check and the lossy decoding. Also the one rule of what
// a control character is, and of what XML cannot carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ovaro::util {

// The sequence that starts at `i` (i < size): its length when it is a whole valid sequence, else 0
// with `subpart` set to the bytes of its maximal subpart (at least 1), which one U+FFFD replaces.
[[nodiscard]] inline std::size_t utf8_sequence_at(const unsigned char* bytes, std::size_t size, std::size_t i,
                                                  std::size_t& subpart) {
  const unsigned char lead = bytes[i];
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  // The allowed range of the second byte carries the overlong, surrogate and maximum checks, so a
  // prefix that could never complete ends the subpart at once.
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3;
    second_min = 0xA0;
  } else if (lead == 0xED) {
    length = 3;
    second_max = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4;
    second_min = 0x90;
  } else if (lead == 0xF4) {
    length = 4;
    second_max = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else {
    subpart = 1;
    return 0;
  }
  std::size_t taken = 1;
  while (taken < length && i + taken < size) {
    const unsigned char next = bytes[i + taken];
    const unsigned char lo = taken == 1 ? second_min : 0x80;
    const unsigned char hi = taken == 1 ? second_max : 0xBF;
    if (next < lo || next > hi) {
      break;
    }
    ++taken;
  }
  if (taken == length) {
    return length;
  }
  subpart = taken;
  return 0;
}

[[nodiscard]] inline bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, eight bytes at a time: a storage reply of many megabytes is mostly Base64.
    if (text.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t subpart = 0;
    const std::size_t length = utf8_sequence_at(bytes, text.size(), i, subpart);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

// Control characters: C0 (U+0000 to U+001F), DEL and C1 (U+0080 to U+009F).
[[nodiscard]] constexpr bool is_control_code_point(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The length of the control character that starts at `i` of UTF-8 text: 1 for C0 and DEL, 2 for C1
// (C2 80 to C2 9F); 0 when the character there is none.
[[nodiscard]] constexpr std::size_t control_length_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (is_control_code_point(lead) && lead < 0x80) {
    return 1;
  }
  if (lead == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    return next >= 0x80 && next <= 0x9F ? 2 : 0;
  }
  return 0;
}

// What XML 1.0 cannot carry, not even as a character reference: the C0 controls other than TAB,
// LF and CR, U+FFFE and U+FFFF. A document holding one is refused whole.
[[nodiscard]] constexpr bool is_xml_forbidden_code_point(char32_t c) {
  return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF;
}

// The length of the character that starts at `i` of UTF-8 text when XML cannot carry it: 1 for a
// C0 control, 3 for U+FFFE and U+FFFF; 0 when the character there is none of them.
[[nodiscard]] constexpr std::size_t xml_forbidden_length_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    return is_xml_forbidden_code_point(lead) ? 1 : 0;
  }
  if (lead != 0xEF || i + 2 >= text.size()) {
    return 0;
  }
  const auto second = static_cast<unsigned char>(text[i + 1]);
  const auto third = static_cast<unsigned char>(text[i + 2]);
  if ((second & 0xC0) != 0x80 || (third & 0xC0) != 0x80) {
    return 0;
  }
  const char32_t c = 0xF000 | static_cast<char32_t>((second & 0x3F) << 6) | (third & 0x3F);
  return is_xml_forbidden_code_point(c) ? 3 : 0;
}

// True when `text` holds a character that XML cannot carry (see `xml_forbidden_length_at`).
[[nodiscard]] constexpr bool has_xml_forbidden(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (xml_forbidden_length_at(text, i) != 0) {
      return true;
    }
  }
  return false;
}

[[nodiscard]] constexpr bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_length_at(text, i) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace ovaro::util
