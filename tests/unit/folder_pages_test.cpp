/*
 * Checks the folder listing helpers: readable sizes, the display of stored timestamps, each file
 * kind's extension, icon and editability, path and account encodings, and the address of a file in
 * the account's web space. For that address, the private branch is routed through a protected path
 * that carries the key.
 */
#include "handlers/folder_pages.hpp"
#include "filename.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "escape.hpp"

namespace ovaro::handlers {
namespace {

TEST(FolderPages, SizeText) {
  struct Row {
    std::uint64_t bytes;
    std::string_view text;
  };
  // Units step by 1024. Kilobytes and megabytes show one decimal and gigabytes two, and a value
  // just under the next unit shows "1024.0" instead of switching unit.
  const Row rows[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25 exactly: halfway goes to the even digit
      {1331, "1.3 KB"},
      {1792, "1.8 KB"},  // 1.75 exactly
      {12800, "12.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {1073741824ULL * 5 / 8 * 3, "1.88 GB"},  // 1.875 exactly
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(size_text(row.bytes), row.text);
  }
}

TEST(FolderPages, XimssTimeText) {
  struct Row {
    std::string_view stored;
    std::string_view shown;
  };
  // clang-format off
  // "ä" is written as \xC3\xA4; bytes, not characters, are counted.
  const Row rows[] = {
      {"20240301T090705", "2024-03-01 09:07"},
      {"20240301T0907", "2024-03-01 09:07"},   // 13 bytes are enough
      {"20240301T090", "20240301T090"},        // 12 bytes are not
      {"202403010907050", "202403010907050"},  // no "T" as the ninth byte
      {"", ""},
      {"2024\xC3\xA4" "01T090705", "2024-\xC3\xA4-01 09:07"},  // "ä" fills the month's two bytes
      {"202\xC3\xA4" "01T090705", "202\xC3\xA4" "01T090705"},  // the year would cut "ä"
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    // When the shape does not match, the stored text is shown unchanged, as the short, T-less,
    // empty and cut-character rows expect.
    EXPECT_EQ(ximss_time_text(row.stored), row.shown);
  }
}

TEST(FolderPages, ExtensionsIconsAndEditableKinds) {
  struct Row {
    std::string_view name;
    std::string_view extension;
    std::string_view icon;
    bool upload_edit;
    bool view_edit;
  };
  // The extension is fully lower-cased before lookup, and an unknown one gets the generic icon.
  // Upload editing takes rtf and csv, but view editing does not.
  const Row rows[] = {
      {"Report.DOCX", "docx", "📄", true, true},
      {"DOC", "doc", "📄", true, true},  // a name without "." is its own extension
      {"Budget.XLSX", "xlsx", "📊", true, true},
      {"deck.odp", "odp", "📽️", true, true},
      {"notes.rtf", "rtf", "📎", true, false},
      {"budget.csv", "csv", "📎", true, false},
      {"archive.tar.GZ", "gz", "📦", false, false},
      {"scan.PDF", "pdf", "📕", false, false},
      {"photo.JPEG", "jpeg", "🖼️", false, false},
      {"song.Flac", "flac", "🎵", false, false},
      {"clip.WebM", "webm", "🎬", false, false},
      {"Photos.2024", "2024", "📎", false, false},
      {"trailing.", "", "📎", false, false},
      {"Ünïcode.ÄBC", "äbc", "📎", false, false},  // full Unicode lower-casing
      {"x.\xC4\xB0"
       "DOCX",
       "i\xCC\x87"
       "docx",
       "📎", false, false},  // "İ" lower-cases to two code points
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string extension = lowercase_extension(row.name);
    EXPECT_EQ(extension, row.extension);
    EXPECT_EQ(file_icon(extension), row.icon);
    EXPECT_EQ(upload_editable(extension), row.upload_edit);
    EXPECT_EQ(view_editable(extension), row.view_edit);
  }
}

TEST(FolderPages, PathEncodings) {
  EXPECT_EQ(last_segment("a/b/c.txt"), "c.txt");
  EXPECT_EQ(last_segment("c.txt"), "c.txt");
  EXPECT_EQ(last_segment(""), "");
  EXPECT_EQ(encode_path_segments("A b//ä/"), "A%20b//%C3%A4/");
  // encode_folder_path drops leading, trailing and doubled slashes and encodes each segment with
  // the encoder passed in. encode_path_segments keeps every slash.
  EXPECT_EQ(encode_folder_path("/A b//ä/", encode_component), "A%20b/%C3%A4");
  EXPECT_EQ(encode_folder_path("", encode_segment), "");
  EXPECT_EQ(account_and_folder("o@e.t", "A%20b"), "~o@e.t/A%20b");
  // An empty folder adds no trailing slash after the account part.
  EXPECT_EQ(account_and_folder("o@e.t", ""), "~o@e.t");
}

TEST(FolderPages, WebuserFileUrl) {
  struct Row {
    std::string_view path;
    std::string_view key;
    SegmentEncoder encode;
    std::string_view url;
  };
  // Only a first segment of exactly "private" followed by "/" switches to the protected form, with
  // the key segment inserted before the file's last segment. "private" alone or "privateer" stays
  // literal, and the key uses the same encoder as the path.
  const Row rows[] = {
      {"Docs/report.pdf", "K1", encode_segment, "/~o@e.t/Docs/report.pdf"},
      {"Docs//a b?.pdf", "K1", encode_segment, "/~o@e.t/Docs//a%20b%3F.pdf"},
      {"private/Team/Q1 plan.docx", "K 1", encode_segment, "/~o@e.t/protected/Team/pwd/K%201/Q1%20plan.docx"},
      {"private/a/b/c.txt", "K1", encode_segment, "/~o@e.t/protected/a/b/pwd/K1/c.txt"},
      {"private/c.txt", "K1", encode_segment, "/~o@e.t/protected/pwd/K1/c.txt"},
      {"private/", "K1", encode_segment, "/~o@e.t/protected/pwd/K1/"},
      {"private", "K1", encode_segment, "/~o@e.t/private"},
      {"privateer/x", "K1", encode_segment, "/~o@e.t/privateer/x"},
      {"Docs/R&D+1.docx", "K+1", encode_component, "/~o@e.t/Docs/R%26D%2B1.docx"},
      {"private/T m/R&D.docx", "K+1", encode_component, "/~o@e.t/protected/T%20m/pwd/K%2B1/R%26D.docx"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(webuser_file_url("o@e.t", row.path, row.key, row.encode), row.url);
  }
}

}  // namespace
}  // namespace ovaro::handlers
