/*
 * Maps a file name to a media type by its last extension, ignoring ASCII case; a name with no
 * extension, an unknown extension, a trailing dot, or only a leading dot gives
 * "application/octet-stream".
 */
#include "media_type.hpp"

#include <gtest/gtest.h>

namespace ovaro {
namespace {

TEST(MediaType, GuessesFromTheLastExtensionIgnoringAsciiCase) {
  struct Row {
    std::string_view name;
    std::string_view type;
  };
  // Only the text after the last dot counts: "x.pdf.bak" is unknown even though it holds ".pdf". A
  // name whose only dot is its first character, like ".docx", has no extension. "..docx" does have
  // one, because the last dot is not the name's first character.
  const Row rows[] = {
      {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"Report.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.pdf", "application/pdf"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"slides.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"letter.odt", "application/vnd.oasis.opendocument.text"},
      {"calc.ODS", "application/vnd.oasis.opendocument.spreadsheet"},
      {"old.doc", "application/msword"},
      {"notes.txt", "text/plain"},
      {"Budget 2025.csv", "text/csv"},
      {"page.html", "text/html"},
      {"pixel.png", "image/png"},
      {"photo.JPG", "image/jpeg"},
      {"logo.svg", "image/svg+xml"},
      {"song.mp3", "audio/mpeg"},
      {"clip.mp4", "video/mp4"},
      {"backup.tar.gz", "application/gzip"},
      {"bundle.zip", "application/zip"},
      // No extension, an unknown one, or a leading dot only.
      {"README", "application/octet-stream"},
      {".profile", "application/octet-stream"},
      {".docx", "application/octet-stream"},
      {"notes.", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
      {"x.pdf.bak", "application/octet-stream"},
      {"", "application/octet-stream"},
      // A leading dot does not hide a later extension.
      {"..docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".hidden.pdf", "application/pdf"},
  };
  // Each row is checked on its own, and SCOPED_TRACE names the failing input.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(media_type_for_name(row.name), row.type);
  }
}

}  // namespace
}  // namespace ovaro
