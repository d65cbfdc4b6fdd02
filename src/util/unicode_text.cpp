/*
 * Trims Unicode White_Space from both ends of UTF-8 text and maps its case through ICU. For case
 * mapping, the text is read into a UTF-16 UnicodeString, mapped in place by the root locale's full
 * mapping, and written back as UTF-8.
 */
#include "util/unicode_text.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace ovaro::util {

namespace {

// The root locale, so that the result never depends on the host's language settings.
std::string map_case(std::string_view text, bool upper) {
  auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper) {
    unicode.toUpper(icu::Locale::getRoot());
  } else {
    unicode.toLower(icu::Locale::getRoot());
  }
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  // U8_NEXT sets `c` negative for an ill-formed sequence, which stops the trim the same way a
  // non-blank does.
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    begin = next;
  }
  std::int32_t end = length;
  // U8_PREV never steps before `begin`, so the two scans cannot cross; for text that is all white
  // space the first loop reaches `length` and the result is empty.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    end = previous;
  }
  // The result points into `text`, so it is valid only while the caller's text is.
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_lower_full(std::string_view text) {
  return map_case(text, false);
}

std::string to_upper_full(std::string_view text) {
  return map_case(text, true);
}

}  // namespace ovaro::util
