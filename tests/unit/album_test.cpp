/*
 * Tests the album handler's helpers: escaping text for a page script, mapping file names to
 * content types and flagging risky formats, finding listed images and a user's rating, and
 * building the per-image statistics object. Each test runs a table of rows through one helper, so
 * a new case is one more row.
 */
#include "handlers/album.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovaro::handlers::album {
namespace {

TEST(Album, JsonScriptEscape) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"plain.jpg", "plain.jpg"},
      {R"(a\"b)", R"(a\\\"b)"},
      {"x\ny\rz", R"(x\ny\rz)"},
      {"</script>", R"(\u003c/script>)"},
      // A backslash before an n is not taken for a line feed.
      {"\\n", R"(\\n)"},
      {"tab\there é", "tab\there é"},
  };
  for (const Row& row : rows) {
    // Streaming the input names the failing row in the report.
    EXPECT_EQ(json_script_escape(row.in), row.out) << row.in;
  }
}

// The extension is taken after the last dot and compared without regard to case, so
// "archive.tar.gz" is looked up as gz. Unknown extensions get application/octet-stream. The active
// flag is set for svg and also for html, htm, xml, xhtml and svgz, even though those map to
// octet-stream.
TEST(Album, ImageContentTypes) {
  struct Row {
    const char* name;
    const char* type;
    bool active;
  };
  const Row rows[] = {
      {"IMG_1.JPG", "image/jpeg", false},
      {"a.jpeg", "image/jpeg", false},
      {"a.Png", "image/png", false},
      {"a.gif", "image/gif", false},
      {"logo.SVG", "image/svg+xml", true},
      {"a.webp", "image/webp", false},
      {"a.heic", "image/heic", false},
      {"a.HEIF", "image/heif", false},
      {"a.avif", "image/avif", false},
      {"scan.tiff", "application/octet-stream", false},
      {"archive.tar.gz", "application/octet-stream", false},
      {"jpg", "image/jpeg", false},  // no dot: the whole name is the extension
      {"page.html", "application/octet-stream", true},
      {"page.HTM", "application/octet-stream", true},
      {"feed.xml", "application/octet-stream", true},
      {"a.xhtml", "application/octet-stream", true},
      {"a.svgz", "application/octet-stream", true},
      {"a.", "application/octet-stream", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(image_content_type(row.name), row.type) << row.name;
    EXPECT_EQ(is_active_image(row.name), row.active) << row.name;
  }
}

// Only object entries whose string "name" equals the query exactly count as listed: no case
// folding, no trimming. Bare strings, numeric names, "file" keys, a top-level array and a
// non-array "images" never match. A rating matches only when both the email and the image are
// equal strings, and the first match wins. Here indices 3 and 4 both match a@x, so the result is
// 3.
TEST(Album, ListedImagesAndRatingIndex) {
  const auto rec = nlohmann::json::parse(
      R"({"images":["a.jpg",{"name":5},{"file":"b.jpg"},{"name":"c.jpg","w":1},{"name":"C.JPG"}]})");
  EXPECT_TRUE(album_has_image(rec, "c.jpg"));
  EXPECT_TRUE(album_has_image(rec, "C.JPG"));
  EXPECT_FALSE(album_has_image(rec, "a.jpg"));
  EXPECT_FALSE(album_has_image(rec, "b.jpg"));
  EXPECT_FALSE(album_has_image(rec, "c.jpg "));
  EXPECT_FALSE(album_has_image(nlohmann::json::parse(R"([{"name":"c.jpg"}])"), "c.jpg"));
  EXPECT_FALSE(album_has_image(nlohmann::json::parse(R"({"images":{"name":"c.jpg"}})"), "c.jpg"));

  const auto ratings = nlohmann::json::parse(
      R"(["x",{"email":"a@x","image":5},{"email":"A@x","image":"i"},{"email":"a@x","image":"i"},{"email":"a@x","image":"i"}])");
  EXPECT_EQ(find_rating_index(ratings, "a@x", "i"), 3u);
  EXPECT_EQ(find_rating_index(ratings, "A@x", "i"), 2u);
  EXPECT_EQ(find_rating_index(ratings, "a@x", "I"), std::nullopt);
  EXPECT_EQ(find_rating_index(nlohmann::json::array(), "a@x", "i"), std::nullopt);
}

TEST(Album, StatisticsForThePageScript) {
  struct Row {
    const char* record;
    std::vector<std::string> entries;  // in no particular order
  };
  // An entry is counted with 0 stars when its stars are not a plain non-negative integer, and it
  // is filed under "" when its image is missing. So the second row's six ratings give 3 / 6 =
  // 0.50. The third row's 7 and {"stars":2} both land under "" and give 2 / 2 = 1.00.
  const Row rows[] = {
      {R"({})", {}},
      {R"([1])", {}},
      {R"({"ratings":[{"image":"a","stars":5},{"image":"a","stars":4}]})",
       {R"("a": {"avg": 4.50, "count": 2, "notes": []})"}},
      // Stars that are missing, fractional, negative, written with an exponent or as text count 0.
      {R"({"ratings":[{"image":"a"},{"image":"a","stars":2.5},{"image":"a","stars":-1},{"image":"a","stars":1e1},)"
       R"({"image":"a","stars":"5"},{"image":"a","stars":3}]})",
       {R"("a": {"avg": 0.50, "count": 6, "notes": []})"}},
      {R"({"ratings":[7,{"stars":2}],"notes":{"image":"a"}})",
       {R"("": {"avg": 1.00, "count": 2, "notes": []})"}},
      {R"({"notes":[{"note":"</script>","image":"q\"<"},"loose"]})",
       {R"("q\"\u003c": {"avg": 0.00, "count": 0, "notes": [{"image":"q\"\u003c","note":"\u003c/script>"}]})",
        R"("": {"avg": 0.00, "count": 0, "notes": ["loose"]})"}},
  };
  for (const Row& row : rows) {
    const std::string got = album_stats_script(nlohmann::json::parse(row.record));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(), '{');
    EXPECT_EQ(got.back(), '}');
    // Entries may come in any order. So the test finds each entry and then checks the total size:
    // the entries plus n - 1 commas must fill everything between the braces. For the last row this
    // is 1 + both sizes, which leaves room for nothing else.
    std::size_t length = row.entries.empty() ? 0 : row.entries.size() - 1;  // the "," between entries
    for (const std::string& entry : row.entries) {
      EXPECT_NE(got.find(entry), std::string::npos) << got;
      length += entry.size();
    }
    EXPECT_EQ(got.size() - 2, length) << got;
  }
}

}  // namespace
}  // namespace ovaro::handlers::album
