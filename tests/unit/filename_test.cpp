#include "filename.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovaro {
namespace {

using E = FilenameError;

TEST(Filename, ValidatesInTestOrder) {
  struct Row {
    std::string name;
    std::optional<E> error;  // nullopt: accepted unchanged
  };
  const std::string two_byte_char = "\u00E9";
  std::string two_byte_128;
  for (int i = 0; i < 128; ++i) {
    two_byte_128 += two_byte_char;
  }
  const Row rows[] = {
      {"", E::Empty},
      // Length counts bytes and is tested before anything else.
      {std::string(251, 'a') + ".txt", std::nullopt},
      {std::string(252, 'a') + ".txt", E::TooLong},
      {"." + std::string(255, 'a'), E::TooLong},
      {"a/" + std::string(254, 'a'), E::TooLong},
      {two_byte_128, E::TooLong},
      {two_byte_128.substr(2), std::nullopt},
      // A leading dot comes before the character pass and before "..".
      {".hidden", E::LeadingDot},
      {"..", E::LeadingDot},
      {"../x", E::LeadingDot},
      {"a..b", E::Traversal},
      {"x/../y", E::PathSeparator},
      // The first refused character decides.
      {"a:b/c", E::Colon},
      {"a/b:c", E::PathSeparator},
      {"a\\b", E::PathSeparator},
      {"a\tb", E::Control},
      {std::string("a\0b", 3), E::Control},
      {"a\x7F", E::Control},
      {"a\u009Fb", E::Control},
      {"a\u0080b", E::Control},
      {"a\u00A0b", std::nullopt},
      // Not characters of XML, so no storage command could carry the name.
      {"a\uFFFEb", E::Control},
      {"a\uFFFF.txt", E::Control},
      {"a\uFFFDb", std::nullopt},
      {"\xC0\xAF", E::Control},  // an overlong "/"
      {"a\xFF.txt", E::Control},
      {"a\xC3", E::Control},
      {"gpj.\u202Eexe", E::BidiOverride},
      {"a\u202Ab", E::BidiOverride},
      {"a\u2066b", E::BidiOverride},
      {"a\u2069b", E::BidiOverride},
      {"a\u202Fb", std::nullopt},
      {"a\u200E\u200F\u061Cb", std::nullopt},
      {"a\u2069:b", E::BidiOverride},
      {"a\tb\u202E", E::Control},
      // Devices: only the part before the first dot counts, in any case.
      {"con.txt", E::ReservedName},
      {"Con", E::ReservedName},
      {"com1.tar.gz", E::ReservedName},
      {"LPT1.log", E::ReservedName},
      {"lpt10.log", std::nullopt},
      {"COM0", std::nullopt},
      {"x.con", std::nullopt},
      {"CONSOLE", std::nullopt},
      {"con .txt", std::nullopt},
      // The storage drops trailing dots and blanks, so these become device names.
      {"CON.", E::ReservedName},
      {"nul ", E::ReservedName},
      {"aux . .", E::ReservedName},
      // A name that is only blanks and dots would be stored as the empty name: the folder itself.
      {" ", E::Empty},
      {"  ", E::Empty},
      {" .", E::Empty},
      {" . ", E::Empty},
      {" a", std::nullopt},
      // Extensions ("exe", "bat" denied): the last dot only, in lower case.
      {"setup.Exe", E::DenylistedExtension},
      {"virus.EXE", E::DenylistedExtension},
      {"run.bat", E::DenylistedExtension},
      {"setup.exe.txt", std::nullopt},
      {"archive.tar.gz", std::nullopt},
      {"name.", std::nullopt},
      {"exe", std::nullopt},
      {"a.exe2", std::nullopt},
      // ... and also as stored, without trailing dots and blanks.
      {"virus.exe.", E::DenylistedExtension},
      {"virus.exe ", E::DenylistedExtension},
      {"virus.exe. .", E::DenylistedExtension},
      {"virus.exe.txt.", std::nullopt},
      // Accepted names keep their form.
      {" Mixed Case.TXT ", std::nullopt},
      {"caf\u00E9 \u65E5\u672C.docx", std::nullopt},
  };
  const std::vector<std::string> denylist = {"exe", "bat"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = validate_filename(row.name, denylist);
    if (row.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(filename_error_text(result.error()), filename_error_text(*row.error));
    } else {
      ASSERT_TRUE(result.has_value()) << filename_error_text(result.error());
      EXPECT_EQ(*result, row.name);
    }
  }
}

TEST(Filename, DenylistEntriesAreNormalised) {
  struct Row {
    std::vector<std::string> denylist;
    std::string_view name;
    bool denied;
  };
  const Row rows[] = {
      {{}, "setup.exe", false},       {{"EXE"}, "setup.exe", true},    {{".exe"}, "setup.EXE", true},
      {{".Exe"}, "setup.exe.", true}, {{"", "."}, "setup.exe", false}, {{"tar.gz"}, "a.tar.gz", false},
      {{"ex"}, "setup.exe", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = validate_filename(row.name, row.denylist);
    EXPECT_EQ(!result.has_value() && result.error() == E::DenylistedExtension, row.denied);
  }
}

TEST(Filename, ExtensionIsAfterTheLastDot) {
  struct Row {
    std::string_view name;
    std::optional<std::string_view> extension;
  };
  const Row rows[] = {
      {"a.TXT", "txt"},          {"archive.tar.GZ", "gz"}, {"a.\u00C9X", "\u00C9x"}, {"a", std::nullopt},
      {".bashrc", std::nullopt}, {"a.b.", std::nullopt},   {"a..", std::nullopt},    {".", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(file_extension(row.name), row.extension);
  }
}

TEST(Filename, ErrorTextsAreTheValueNames) {
  const std::pair<E, std::string_view> rows[] = {
      {E::Empty, "Empty"},
      {E::TooLong, "TooLong"},
      {E::PathSeparator, "PathSeparator"},
      {E::Traversal, "Traversal"},
      {E::Control, "Control"},
      {E::BidiOverride, "BidiOverride"},
      {E::Colon, "Colon"},
      {E::ReservedName, "ReservedName"},
      {E::LeadingDot, "LeadingDot"},
      {E::DenylistedExtension, "DenylistedExtension"},
  };
  for (const auto& [error, text] : rows) {
    EXPECT_EQ(filename_error_text(error), text);
  }
}

}  // namespace
}  // namespace ovaro
