#include "util/unicode_text.hpp"

#include <gtest/gtest.h>

namespace ovaro::util {
namespace {

TEST(UnicodeText, TrimAndCase) {
  struct Row {
    const char* text;
    const char* trimmed;
    const char* lower;
    const char* upper;
  };
  const Row rows[] = {
      {"  Ann  Lee \t\n", "Ann  Lee", "  ann  lee \t\n", "  ANN  LEE \t\n"},
      {"\u00a0\u2003Zoë\u3000", "Zoë", "\u00a0\u2003zoë\u3000", "\u00a0\u2003ZOË\u3000"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b",
       "\u200bX\u200b"},                          // zero-width space is no White_Space
      {"Straße", "Straße", "straße", "STRASSE"},  // full mappings change the length
      {"İ", "İ", "i\u0307", "İ"},
      {"   ", "", "   ", "   "},
      {"", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(trim_white_space(row.text), row.trimmed);
    EXPECT_EQ(to_lower_full(row.text), row.lower);
    EXPECT_EQ(to_upper_full(row.text), row.upper);
  }
  EXPECT_EQ(trim_white_space(std::string_view("\xff x ")), "\xff x");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0note\xE2\x80\x83", "note"},  // no-break space, em space
      {"\xE2\x80\xA8x\xE3\x80\x80", "x"},    // line separator, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},    // zero-width space is not White_Space
      {" \xFFx ", "\xFFx"},                  // an ill-formed byte ends the trimming
  };
  for (const Row& row : rows) {
    EXPECT_EQ(trim_white_space(row.in), row.out) << row.in;
  }
}

}  // namespace
}  // namespace ovaro::util
