/*
 * Checks three folder-editing helpers: how a temporary copy is named from a number and the
 * original name, which names count as temporary on the save routes, and when a server error means
 * the folder's file-count cap.
 */
#include "handlers/folder_edit.hpp"

#include <gtest/gtest.h>

namespace ovaro::handlers {
namespace {

TEST(FolderEdit, TempCopyNames) {
  EXPECT_EQ(temp_copy_name(1734000000123456789u, "Q1 report.docx"),
            ".ovaro-tmp-1734000000123456789-Q1 report.docx");
  EXPECT_EQ(temp_copy_name(0, "a"), ".ovaro-tmp-0-a");
}

TEST(FolderEdit, TemporaryNamesTheSaveRoutesAccept) {
  // A name is accepted only with the exact lower-case prefix that temp_copy_name writes, dash
  // included. An absent name is refused, and so is "/", "\" or a newline anywhere after the
  // prefix.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {".ovaro-tmp-1-a.docx", true},
      {".ovaro-tmp-", true},
      {std::nullopt, false},
      {"", false},
      {".ovaro-tmp", false},  // ten bytes
      {"a.docx", false},
      {".OVARO-TMP-1-a.docx", false},
      {".ovaro-autosave-1-a.docx", false},
      {".ovaro-tmp-1/../x", false},
      {".ovaro-tmp-1\\..\\x", false},
      {".ovaro-tmp-1\na", false},
  };
  for (const auto& [name, accepted] : cases) {
    SCOPED_TRACE(name.value_or("(absent)"));
    EXPECT_EQ(is_temp_name(name), accepted);
  }
}

TEST(FolderEdit, FileCountCap) {
  // Only code "500" with "too many files" in any letter case counts as the cap. Other codes, an
  // empty code, and transport or XML errors carrying the same words do not.
  const std::pair<XimssError, bool> cases[] = {
      {XimssError::server_reported("500", "too many files in the folder"), true},
      {XimssError::server_reported("500", "Too Many Files in directory"), true},
      {XimssError::server_reported("500", "the disk is full"), false},
      {XimssError::server_reported("512", "too many files"), false},
      {XimssError::server_reported("", "too many files"), false},
      {XimssError::transport("too many files"), false},
      {XimssError::invalid_xml("500 too many files"), false},
  };
  for (const auto& [error, cap] : cases) {
    SCOPED_TRACE(ximss_error_text(error));
    EXPECT_EQ(is_file_count_cap(error), cap);
  }
}

}  // namespace
}  // namespace ovaro::handlers
