/*
 * Tests parse_path, which splits a request path into operation, user@domain, resource folder, key
 * and remainder, and the error it gives for each malformed path. Nothing is decoded or normalized.
 * The last "/pwd/" separates the folder from the key and remainder. ximss_path rebuilds
 * "~user@domain" followed by "/" and the folder, leaving out the slash when the folder is empty.
 */
#include "url_parse.hpp"

#include <gtest/gtest.h>

namespace ovaro {
namespace {

TEST(UrlParse, SplitsSharePaths) {
  struct Row {
    std::string_view path;
    ParsedPath parsed;
    std::string_view ximss_path;
  };
  // Repeated slashes before the operation are skipped, as the first row shows, and the "~" is not
  // part of the stored user@domain.
  const Row rows[] = {
      {"//view/~user@domain/pwd/k", {"view", "user@domain", "", "k", ""}, "~user@domain"},
      {"/view/~user@domain/pwd/", {"view", "user@domain", "", "", ""}, "~user@domain"},
      {"/view/~user@domain/Reports/2024/pwd/k1/file.docx",
       {"view", "user@domain", "Reports/2024", "k1", "file.docx"},
       "~user@domain/Reports/2024"},
      {"/wopi-in/~user@domain/F/pwd/k/files/x.docx/contents",
       {"wopi-in", "user@domain", "F", "k", "files/x.docx/contents"},
       "~user@domain/F"},
      // The last "/pwd/" counts, also when it lies in what was meant as the remainder.
      {"/view/~user@domain/A/pwd/x/pwd/k",
       {"view", "user@domain", "A/pwd/x", "k", ""},
       "~user@domain/A/pwd/x"},
      {"/view/~user@domain/F/pwd/k/sub/pwd/f",
       {"view", "user@domain", "F/pwd/k/sub", "f", ""},
       "~user@domain/F/pwd/k/sub"},
      // An empty resource segment: the item text starts with "/pwd/", so the key is empty.
      {"/view/~user@domain//pwd/k/r", {"view", "user@domain", "", "", "k/r"}, "~user@domain"},
      // Nothing is decoded or judged.
      {"/view/~user@domain/F%20G/pwd/k", {"view", "user@domain", "F%20G", "k", ""}, "~user@domain/F%20G"},
      {"/view/~a@b@c/../x//pwd/k//", {"view", "a@b@c", "../x/", "k", "/"}, "~a@b@c/../x/"},
      {"/poll/~u@d/p1/pwd/KEY/", {"poll", "u@d", "p1", "KEY", ""}, "~u@d/p1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto parsed = parse_path(row.path);
    // On failure the trace shows the error text, and the ASSERT stops the row before the optional
    // is dereferenced.
    ASSERT_TRUE(parsed.has_value()) << url_error_text(parsed.error());
    EXPECT_EQ(*parsed, row.parsed);
    EXPECT_EQ(parsed->ximss_path(), row.ximss_path);
  }
}

TEST(UrlParse, RefusesWithTheFirstFailingStep) {
  struct Row {
    std::string_view path;
    UrlParseError error;
  };
  // Each row names the first check that fails, in order: length, then the "~user@domain" segment,
  // then the "/pwd/" delimiter. An empty segment between the operation and the user segment is not
  // skipped. The delimiter must be lower case and followed by a slash.
  const Row rows[] = {
      {"", UrlParseError::PathTooShort},
      {"///", UrlParseError::PathTooShort},
      {"view", UrlParseError::PathTooShort},
      {"/view", UrlParseError::PathTooShort},
      {"/view/", UrlParseError::ExpectedUserDomain},
      {"/view/user@domain/pwd/k", UrlParseError::ExpectedUserDomain},
      {"/view/~userdomain/pwd/k", UrlParseError::ExpectedUserDomain},
      {"/view/~/pwd/k", UrlParseError::ExpectedUserDomain},
      {"/view/@~user/pwd/k", UrlParseError::ExpectedUserDomain},
      {"/view//~user@domain/pwd/k", UrlParseError::ExpectedUserDomain},
      {"/view/~user@domain", UrlParseError::MissingPwdDelimiter},
      {"/view/~user@domain/", UrlParseError::MissingPwdDelimiter},
      {"/view/~user@domain/folder/pwd", UrlParseError::MissingPwdDelimiter},
      {"/view/~user@domain/PWD/k", UrlParseError::MissingPwdDelimiter},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto parsed = parse_path(row.path);
    ASSERT_FALSE(parsed.has_value());
    // Only the error value is compared; the trace names the row.
    EXPECT_EQ(parsed.error(), row.error);
  }
}

TEST(UrlParse, ErrorTexts) {
  EXPECT_EQ(url_error_text(UrlParseError::PathTooShort), "path too short");
  // MissingOperation has a text, but no path in the table above produces it.
  EXPECT_EQ(url_error_text(UrlParseError::MissingOperation), "missing operation prefix");
  EXPECT_EQ(url_error_text(UrlParseError::ExpectedUserDomain), "expected ~user@domain segment");
  EXPECT_EQ(url_error_text(UrlParseError::MissingPwdDelimiter), "missing pwd/<key> delimiter");
}

}  // namespace
}  // namespace ovaro
