#include "util/white_space.hpp"

#include <gtest/gtest.h>

namespace ovaro::util {
namespace {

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
