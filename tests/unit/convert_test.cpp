/*
 * Checks how a converted download is labelled: its media type comes from an exact, case-sensitive
 * match on the target format, and its file name swaps the source's last extension for that format.
 */
#include "handlers/convert.hpp"

#include <gtest/gtest.h>

namespace ovaro::handlers {
namespace {

TEST(Convert, MediaTypeByExactFormat) {
  // Upper case, unknown formats, the empty format and a trailing blank all fall back to the
  // generic byte-stream type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pdf", "application/pdf"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"PDF", "application/octet-stream"},
      {"odt", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"pdf ", "application/octet-stream"},
  };
  for (const auto& [format, type] : cases) {
    SCOPED_TRACE(format);
    EXPECT_EQ(converted_media_type(format), type);
  }
}

TEST(Convert, DownloadNames) {
  struct Case {
    std::string_view source;
    std::string_view format;
    std::string_view name;
  };
  // Only text after the last dot is replaced, so "archive.tar.gz" keeps ".tar", a dotless name
  // gains the extension, and an empty format leaves a bare dot.
  const Case cases[] = {
      {"Quarterly Report.docx", "pdf", "Quarterly Report.pdf"},
      {"README", "pdf", "README.pdf"},
      {".profile", "pdf", ".pdf"},
      {"archive.tar.gz", "pdf", "archive.tar.pdf"},
      {"a.docx", "", "a."},
      {"a.docx", "PDF", "a.PDF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(converted_file_name(c.source, c.format), c.name);
  }
}

}  // namespace
}  // namespace ovaro::handlers
