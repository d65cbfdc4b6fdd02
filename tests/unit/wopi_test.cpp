/*
 * Tests the WOPI handlers' pure helpers. These are parsing a route capture into its shared file,
 * the token checks of the single-file and folder route families, the exact JSON of both file-info
 * types, and naming the target of a relative save. The JSON is compared as whole strings, so the
 * key order and digest-derived fields are part of what is checked.
 */
#include "handlers/wopi.hpp"

#include <gtest/gtest.h>

#include "handlers/folder_wopi.hpp"
#include "util/json.hpp"

namespace ovaro::handlers {
namespace {

// In every good row, ximss_path is the capture before "/pwd/", and user_domain is its first
// segment without the "~". The key is the segment after "pwd", and file_name is the last segment
// of ximss_path. A trailing "/files/0", "/files/0/contents" or "/contents" is accepted after the
// key.
TEST(Wopi, ParsesTheSharedFileOfAPath) {
  struct Row {
    std::string_view capture;
    std::string_view ximss_path, user_domain, key, file_name;
  };
  const Row rows[] = {
      {"~a@b.test/Docs/r.docx/pwd/K1/files/0", "~a@b.test/Docs/r.docx", "a@b.test", "K1", "r.docx"},
      {"~a@b.test/r.docx/pwd/K1/files/0/contents", "~a@b.test/r.docx", "a@b.test", "K1", "r.docx"},
      {"~a@b.test/r.docx/pwd/K1/contents", "~a@b.test/r.docx", "a@b.test", "K1", "r.docx"},
      // Decoded a second time: the key "k@y" and the name "été.odt".
      {"~a@b.test/D/%C3%A9t%C3%A9.odt/pwd/k%40y/files/0", "~a@b.test/D/\xC3\xA9t\xC3\xA9.odt", "a@b.test",
       "k@y", "\xC3\xA9t\xC3\xA9.odt"},
      // A resource path ending with "/" names no file.
      {"~a@b.test/Docs//pwd/K/files/0", "~a@b.test/Docs/", "a@b.test", "K", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.capture);
    const auto got = parse_wopi_path(row.capture);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ximss_path, row.ximss_path);
    EXPECT_EQ(got->user_domain, row.user_domain);
    EXPECT_EQ(got->key, row.key);
    EXPECT_EQ(got->file_name, row.file_name);
  }
  // Each capture is rejected with 400 for one reason: no resource before "pwd", no "pwd", no
  // leading "~", or an empty capture. The others are a ".." segment, either plain or
  // percent-encoded, or an encoded backslash or carriage return.
  for (const std::string_view bad :
       {"~a@b.test/pwd/K/files/0", "~a@b.test/r.docx", "a@b.test/r.docx/pwd/K", "",
        "~a@b.test/../~c@d/r.docx/pwd/K/files/0", "~a@b.test/D/%2E%2E/r.docx/pwd/K",
        "~a@b.test/r%5C.docx/pwd/K", "~a@b.test/r%0D.docx/pwd/K"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_wopi_path(bad).error(), 400u);
  }
}

TEST(Wopi, TokenRulesOfBothRouteFamilies) {
  struct Row {
    std::optional<std::string> token;
    std::string_view key;
    bool single_file;
    bool folder;
  };
  // Matching is exact and case-sensitive. "K1" fails against "k1", and a prefix fails in either
  // direction. An absent token matches only an empty key, and only on folder routes; the
  // single-file check rejects it.
  const Row rows[] = {
      {std::nullopt, "", false, true},  // a missing token is empty only on the folder routes
      {std::nullopt, "k", false, false},
      {"", "", true, true},
      {"a b", "a b", true, true},
      {"K1", "k1", false, false},
      {"k", "kk", false, false},
      {"kk", "k", false, false},
      {"k\xC3\xA9", "k\xC3\xA9", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.token.value_or("<absent>") + " vs " + std::string(row.key));
    EXPECT_EQ(wopi_token_accepted(row.token, row.key), row.single_file);
    EXPECT_EQ(folder_token_accepted(row.token, row.key), row.folder);
  }
}

TEST(Wopi, FileInfoKeepsItsKeyOrder) {
  // An empty content gives Size 0, and a quote in the name comes out escaped. The role "guest" and
  // the key digest form UserId.
  WopiFileInfo info("a \"b\".docx", "", "u@d", "guest", "K1");
  info.supports_update = true;
  // SHA-256 of the empty text begins e3b0c44298fc1c14; that of "K1" begins badb7283.
  EXPECT_EQ(
      util::json_to_string(info.to_json()),
      R"({"BaseFileName":"a \"b\".docx","Size":0,"Version":"e3b0c44298fc1c14","OwnerId":"cgp:u@d",)"
      R"("UserId":"guest:badb7283","UserFriendlyName":"External guest","UserCanWrite":true,)"
      R"("UserCanNotWriteRelative":true,"DisableCopy":false,"DisablePrint":false,"SupportsUpdate":true,)"
      R"("SupportsLocks":false})");
  // Version is the first 16 hex digits of the content's SHA-256, so "hello" gives 2cf24dba5fb0a30e
  // whatever the key.
  EXPECT_EQ(WopiFileInfo("x", "hello", "u@d", "guest", "").version, "2cf24dba5fb0a30e");
}

TEST(Wopi, FolderFileInfoOfBothRoutes) {
  // The boolean passed to FolderWopiFileInfo decides write access. Writable adds no "-ro" to
  // UserId, and it turns on SupportsUpdate and both rename flags while clearing
  // UserCanNotWriteRelative. The origin argument is copied to PostMessageOrigin even when empty.
  const auto target = resolve_folder_path("wopi-in", "~u@d/F/pwd/K1/r.docx/files/0", true);
  ASSERT_TRUE(target.has_value());
  // Shared by both expectations: Size 5 and the version both come from the content "hello".
  const std::string head =
      R"({"BaseFileName":"r.docx","Size":5,"Version":"2cf24dba5fb0a30e","OwnerId":"cgp:u@d",)";
  const std::string tail = R"("UserFriendlyName":"External guest","UserCanWrite":true,)";
  EXPECT_EQ(util::json_to_string(FolderWopiFileInfo(*target, "hello", true, "https://m.test").to_json()),
            head + R"("UserId":"guest-folder:badb7283",)" + tail +
                R"("UserCanNotWriteRelative":false,"DisableCopy":false,"DisablePrint":false,)"
                R"("SupportsUpdate":true,"SupportsLocks":false,"PostMessageOrigin":"https://m.test",)"
                R"("EnableInsertRemoteImage":false,"HideUserList":"true","EnableOwnerTermination":true,)"
                R"("UserCanRename":true,"SupportsRename":true})");
  EXPECT_EQ(util::json_to_string(FolderWopiFileInfo(*target, "hello", false, "").to_json()),
            head + R"("UserId":"guest-folder-ro:badb7283",)" + tail +
                R"("UserCanNotWriteRelative":true,"DisableCopy":false,"DisablePrint":false,)"
                R"("SupportsUpdate":false,"SupportsLocks":false,"PostMessageOrigin":"",)"
                R"("EnableInsertRemoteImage":false,"HideUserList":"true","EnableOwnerTermination":true,)"
                R"("UserCanRename":false,"SupportsRename":false})");
}

TEST(Wopi, RelativeTargetNames) {
  struct Row {
    std::string_view file, suggested, relative, name;
  };
  // A nonempty relative name wins. A suggestion starting with "." replaces only the last
  // extension, or is appended when there is none. Any other suggestion is the whole name, and an
  // empty one keeps the file's name. ".profile" counts as all extension, so it becomes ".txt".
  const Row rows[] = {
      {"report.docx", ".pdf", "", "report.pdf"},
      {"report.docx", ".pdf", "Other.odt", "Other.odt"},  // the relative target wins
      {"report.docx", "", "", "report.docx"},
      {"report.docx", "copy of report.docx", "", "copy of report.docx"},
      {"archive.tar.gz", ".zip", "", "archive.tar.zip"},
      {"README", ".txt", "", "README.txt"},
      {".profile", ".txt", "", ".txt"},
      {".ovaro-tmp-17-report.docx", ".pdf", "", ".ovaro-tmp-17-report.pdf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " / " + std::string(row.suggested) + " / " +
                 std::string(row.relative));
    EXPECT_EQ(relative_target_name(row.file, row.suggested, row.relative), row.name);
  }
}

}  // namespace
}  // namespace ovaro::handlers
