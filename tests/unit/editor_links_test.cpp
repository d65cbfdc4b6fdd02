/*
 * Checks the pieces of an editor link: path encoding that keeps "/" and percent-encodes each
 * segment, the share path built from account, folder and key, the editor page address with its
 * encoded query, the page's content policy, and the extension and segment helpers.
 */
#include "handlers/editor_links.hpp"
#include "filename.hpp"

#include <gtest/gtest.h>

#include "escape.hpp"

namespace ovaro::handlers {
namespace {

TEST(EditorLinks, PathsEncodedSegmentBySegment) {
  // The percent sign is encoded too, so "50%" becomes "50%25". Empty segments from doubled or
  // trailing slashes survive unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Team Docs/Q1", "Team%20Docs/Q1"}, {"a//b/", "a//b/"}, {"\xC3\xA9", "%C3%A9"},
      {"~a.b_c-d", "~a.b_c-d"},           {"", ""},           {"50%/x?y#z", "50%25/x%3Fy%23z"},
  };
  for (const auto& [path, encoded] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(encode_path_unreserved(path), encoded);
  }
}

TEST(EditorLinks, ShareLinkPath) {
  EXPECT_EQ(share_link_path("a@b.c", "Team Docs/Q1", "k y&z"), "~a@b.c/Team%20Docs/Q1/pwd/k%20y%26z/");
  // An empty key still leaves its own empty segment between "pwd/" and the closing slash.
  EXPECT_EQ(share_link_path("a@b.c", "x", ""), "~a@b.c/x/pwd//");
}

TEST(EditorLinks, EditorAddress) {
  EXPECT_EQ(
      editor_address("https://ed", "https://gw/sys/x y/files/0", std::nullopt),
      "https://ed/browser/dist/cool.html?WOPISrc=https%3A%2F%2Fgw%2Fsys%2Fx%20y%2Ffiles%2F0&permission=edit");
  // The editor base is used as given, so a trailing slash in it yields "//browser".
  // PostMessageOrigin is appended, encoded, whenever an origin is passed, even an empty one.
  EXPECT_EQ(
      editor_address("https://ed/", "/w", std::string_view("https://gw")),
      "https://ed//browser/dist/cool.html?WOPISrc=%2Fw&permission=edit&PostMessageOrigin=https%3A%2F%2Fgw");
  EXPECT_EQ(editor_address("", "", std::string_view("")),
            "/browser/dist/cool.html?WOPISrc=&permission=edit&PostMessageOrigin=");
}

TEST(EditorLinks, PagePolicyNamesTheEditorTwice) {
  EXPECT_EQ(
      editor_page_policy("https://ed"),
      "default-src 'none'; frame-src https://ed; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
      "form-action https://ed; connect-src 'self';");
}

TEST(EditorLinks, ExtensionLabelsAndSegments) {
  const std::pair<std::string_view, std::string_view> labels[] = {
      {"Report.DOCX", "docx"},     {"README", "readme"},
      {"archive.tar.GZ", "gz"},    {"notes.", ""},
      {".profile", "profile"},     {"x.\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"d.\xC4\xB0", "i\xCC\x87"},  // full lower case: dotted capital I becomes i and a combining dot
  };
  for (const auto& [name, label] : labels) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lowercase_extension(name), label);
  }
  EXPECT_EQ(last_segment("a/b/c.docx"), "c.docx");
  EXPECT_EQ(last_segment("c.docx"), "c.docx");
  EXPECT_EQ(last_segment("a/"), "");
  // Only trailing slashes are stripped, so a string of nothing but slashes becomes empty.
  EXPECT_EQ(without_trailing_slashes("https://ed//"), "https://ed");
  EXPECT_EQ(without_trailing_slashes("///"), "");
}

}  // namespace
}  // namespace ovaro::handlers
