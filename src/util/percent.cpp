/*
 * Decodes percent-escaped URL and form text into raw bytes, and turns any bytes into valid UTF-8
 * by putting U+FFFD in place of each ill-formed part. Decoding copies byte by byte. Only a "%"
 * followed by two hexadecimal digits is decoded; everything else is copied unchanged.
 */
#include "util/percent.hpp"

#include <utility>

#include "util/utf8.hpp"

namespace ovaro::util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

template <bool PlusIsSpace>
std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // At least two bytes must follow the "%". A trailing "%4", or "%zz", is copied as written.
    if (c == '%' && text.size() - i >= 3) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 × 16 + 1 = 65, that is "A". The byte may be any value, NUL or non-UTF-8
        // included; nothing checks it here.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // A "+" that came from "%2B" stays "+", because the escape branch continues before this check.
    if (PlusIsSpace && c == '+') {
      out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  // Any other character gives -1, which decode takes as "not an escape".
  return -1;
}

std::string percent_decode_bytes(std::string_view text) {
  return decode<false>(text);
}

std::string form_decode_bytes(std::string_view text) {
  return decode<true>(text);
}

namespace {

// `bytes`, known not to be valid UTF-8, with each maximal ill-formed subpart replaced.
std::string replace_ill_formed(std::string_view bytes);

}  // namespace

std::string utf8_lossy(std::string&& bytes) {
  if (is_valid_utf8(bytes)) {
    // Valid input is moved out without a copy.
    return std::move(bytes);
  }
  return replace_ill_formed(bytes);
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    return std::string(bytes);
  }
  return replace_ill_formed(bytes);
}

namespace {

std::string replace_ill_formed(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t subpart = 0;
    if (const std::size_t length = utf8_sequence_at(b, bytes.size(), i, subpart); length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      // Each failed position writes one U+FFFD and then skips the subpart length that
      // utf8_sequence_at reported.
      i += subpart;
    }
  }
  return out;
}

}  // namespace

}  // namespace ovaro::util
