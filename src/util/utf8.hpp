// Strict UTF-8 checking for texts that arrive as bytes (files, environment values, request
// addresses): overlong forms, surrogates and code points above U+10FFFF are refused, as every UTF-8
// decoder must. One scanner serves both the check and the lossy decoding.
#pragma once

#include <cstddef>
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
    std::size_t subpart = 0;
    const std::size_t length = utf8_sequence_at(bytes, text.size(), i, subpart);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace ovaro::util
