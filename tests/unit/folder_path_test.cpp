/*
 * Checks how a route capture, already decoded once, is split into account, folder, key and file
 * name, plus the trailing files part for editor requests. The capture is decoded a second time
 * before it is checked. As a result, escaped separators, dots, backslashes and disallowed
 * characters are refused with 400 just as their literal forms are.
 */
#include "handlers/folder_path.hpp"

#include <gtest/gtest.h>

namespace ovaro::handlers {
namespace {

// Captures as the route table hands them over: decoded once already.
constexpr std::string_view kA = "~owner@example.test";

// Builds a capture by putting the fixed account segment in front, as the route table would pass
// it.
std::string capture(std::string_view rest) {
  return std::string(kA) + std::string(rest);
}

TEST(FolderPath, ResolvesWopiPathsAtTheFirstFilesSegment) {
  struct Row {
    std::string_view rest;
    std::string_view resource_path, file, key, wopi_rest;
  };
  // In each row, folder is the account segment joined to the resource path, and file_path adds the
  // file name. The loop checks both for every row.
  const Row rows[] = {
      {"/Team/Docs/pwd/K1/report.docx/files/0", "Team/Docs", "report.docx", "K1", "files/0"},
      {"/Team/Docs/pwd/K1/report.docx/files/0/contents", "Team/Docs", "report.docx", "K1",
       "files/0/contents"},
      // The first "/files/" ends the name; leading "/" before it are dropped.
      {"/Docs/pwd/K1//a.odt/files/0/files/1", "Docs", "a.odt", "K1", "files/0/files/1"},
      // An empty key is the gate's business.
      {"/Docs/pwd//x.odt/files/0", "Docs", "x.odt", "", "files/0"},
      // Decoded once more: %C3%A9 and, sent as %2541, the letter A.
      {"/Docs/pwd/K/r%C3%A9sum%C3%A9.odt/files/0", "Docs", "r\xC3\xA9sum\xC3\xA9.odt", "K", "files/0"},
      {"/Docs/pwd/K/%41.odt/files/0", "Docs", "A.odt", "K", "files/0"},
      {"/Docs/pwd/K%40x/.ovaro-tmp-1-a.docx/files/0", "Docs", ".ovaro-tmp-1-a.docx", "K@x", "files/0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rest);
    const auto got = resolve_folder_path("wopi-in", capture(row.rest), true);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->user_domain, "owner@example.test");
    EXPECT_EQ(got->resource_path, row.resource_path);
    EXPECT_EQ(got->folder, std::string(kA) + "/" + std::string(row.resource_path));
    EXPECT_EQ(got->file, row.file);
    EXPECT_EQ(got->file_path, got->folder + "/" + std::string(row.file));
    EXPECT_EQ(got->key, row.key);
    EXPECT_EQ(got->rest, row.wopi_rest);
  }
}

TEST(FolderPath, ResolvesPlainFilePathsWithoutFiles) {
  for (const std::string_view rest : {"/Docs/pwd/K/report.docx", "/Docs/pwd/K//report.docx"}) {
    SCOPED_TRACE(rest);
    // With with_files false, everything after the key is the name. Leading slashes are dropped and
    // rest stays empty.
    const auto got = resolve_folder_path("edit-in", capture(rest), false);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->file, "report.docx");
    EXPECT_EQ(got->file_path, capture("/Docs/report.docx"));
    EXPECT_EQ(got->rest, "");
  }
  // Without `with_files`, "files/0" is part of a name with "/" in it.
  EXPECT_EQ(resolve_folder_path("edit-in", capture("/Docs/pwd/K/report.docx/files/0"), false).error(), 400u);
}

TEST(FolderPath, RefusesMalformedAndHostilePaths) {
  // Every row must fail with status 400. The folder, key or name may be missing, the name may
  // contain a separator, or a decoded segment may leave the folder.
  const std::string_view rows[] = {
      "/pwd/K1/report.docx/files/0",             // no folder
      "/Docs/pwd/K1/report.docx",                // no "/files/"
      "/Docs/pwd/K1/files/0",                    // no name before files/
      "/Docs/pwd/K1/a/b.odt/files/0",            // a name with "/"
      "/Docs/pwd/K1/a%2Fb.odt/files/0",          // ... also when escaped (sent as %252F)
      "/Docs/pwd/K1/../files/0",                 // names that leave the folder
      "/Docs/pwd/K1/./files/0",                  //
      "/Docs/pwd/K1/%2E%2E/files/0",             //
      "/Docs/pwd/K1/a%5Cb.odt/files/0",          // backslash
      "/Docs/pwd/K1/a%0Ab.odt/files/0",          // control characters
      "/Docs/pwd/K1/a%C2%85b.odt/files/0",       //
      "/Docs/pwd/K1/a%EF%BF%BE.odt/files/0",     // U+FFFE and U+FFFF, which no document carries
      "/D%EF%BF%BFocs/pwd/K1/a.odt/files/0",     //
      "/Docs/../~other@x/pwd/K1/a.odt/files/0",  // a hostile folder
      "/Docs/%2E/pwd/K1/a.odt/files/0",          //
      "/Docs",                                   // no key
  };
  for (const std::string_view rest : rows) {
    SCOPED_TRACE(rest);
    EXPECT_EQ(resolve_folder_path("wopi-in", capture(rest), true).error(), 400u);
  }
  // A capture without the leading "~" account marker is also refused.
  EXPECT_EQ(resolve_folder_path("wopi-in", "owner@x/Docs/pwd/K/a/files/0", true).error(), 400u);
}

TEST(FolderPath, ResolvesSaveRoutePaths) {
  // resolve_folder_file returns the same fields but no rest. folder_path() turns the result into
  // the form the gate checks, with file_path built from folder and name.
  const auto got = resolve_folder_file("save-in", capture("/Team/Docs/pwd/K1//report.docx"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->folder, capture("/Team/Docs"));
  EXPECT_EQ(got->file, "report.docx");
  EXPECT_EQ(got->key, "K1");
  EXPECT_EQ(got->user_domain, "owner@example.test");
  EXPECT_EQ(got->resource_path, "Team/Docs");
  const FolderPath gate = got->folder_path();
  EXPECT_EQ(gate.file_path, capture("/Team/Docs/report.docx"));
  EXPECT_EQ(gate.rest, "");

  // A save path must end in exactly one plain name, so an empty, missing, nested, dot-dot or
  // backslashed name gives 400.
  for (const std::string_view rest : {"/Docs/pwd/K1/", "/Docs/pwd/K1//", "/Docs/pwd/K1", "/pwd/K1/a.odt",
                                      "/Docs/pwd/K1/a/b.odt", "/Docs/pwd/K1/..", "/Docs/pwd/K1/a%5C.odt"}) {
    SCOPED_TRACE(rest);
    EXPECT_EQ(resolve_folder_file("save-in", capture(rest)).error(), 400u);
  }
}

TEST(FolderPath, NumbersNamesBeforeTheLastExtension) {
  struct Row {
    std::string_view name;
    std::uint64_t n;
    std::string_view numbered;
  };
  // The number goes before the last dot only. A name whose only dot is its first character, or
  // that has no dot, gets the number at the end, and a trailing dot stays after the number.
  const Row rows[] = {
      {"report.docx", 3, "report-3.docx"}, {"archive.tar.gz", 1, "archive.tar-1.gz"},
      {".profile", 1, ".profile-1"},       {"README", 1, "README-1"},
      {"notes.", 1, "notes-1."},           {"a b.pdf", 1700000000, "a b-1700000000.pdf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(numbered_name(row.name, row.n), row.numbered);
  }
}

}  // namespace
}  // namespace ovaro::handlers
