/*
 * Checks the HTML of rsvp_button for each answer option, and the star text drawn from a rating
 * after clamp_stars.
 */
#include "handlers/roadmap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovaro::handlers {
namespace {

// The option goes into the value escaped; the known answers get their own label and colour.
TEST(Roadmap, AnswerButtons) {
  struct Row {
    std::string_view option;
    std::string_view value;
    std::string_view label;
    std::string_view style;
  };
  // The option is matched case-sensitively, so "Yes" gets the plain dark style and its own text as
  // label. approve and reject get colours but keep their text as label. The hostile option is
  // escaped the same way in both value and label.
  const Row rows[] = {
      {"yes", "yes", "✓ Yes, I&#39;ll be there", "background:#16a34a;color:#fff"},
      {"maybe", "maybe", "Maybe", "background:#f59e0b;color:#fff"},
      {"no", "no", "✗ Can&#39;t make it", "background:#dc2626;color:#fff"},
      {"approve", "approve", "approve", "background:#16a34a;color:#fff"},
      {"reject", "reject", "reject", "background:#dc2626;color:#fff"},
      {"Yes", "Yes", "Yes", "background:#17181d;color:#fff"},
      {"a\"b'<&", "a&quot;b&#39;&lt;&amp;", "a&quot;b&#39;&lt;&amp;", "background:#17181d;color:#fff"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    EXPECT_EQ(rsvp_button(row.option),
              fmt::format(R"(<button type="submit" name="answer" value="{}" style="{}">{}</button>)",
                          row.value, row.style, row.label));
  }
}

TEST(Roadmap, StarsAreClampedAndDrawn) {
  // Ratings clamp to 1 through 5. Zero draws one star, and 6 and 255 draw five.
  const std::pair<unsigned, std::string_view> rows[] = {
      {0, "★☆☆☆☆"}, {1, "★☆☆☆☆"}, {3, "★★★☆☆"}, {5, "★★★★★"}, {6, "★★★★★"}, {255, "★★★★★"},
  };
  for (const auto& [stars, text] : rows) {
    SCOPED_TRACE(stars);
    // The cast to uint8_t keeps every row in range, 255 included.
    EXPECT_EQ(star_text(clamp_stars(static_cast<std::uint8_t>(stars))), text);
  }
}

}  // namespace
}  // namespace ovaro::handlers
