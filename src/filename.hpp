// The one check on every name under which a visitor's input becomes a file in account storage:
// names that could leave the target folder, hide their real form on screen, name a Windows
// device or carry a forbidden extension are refused.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovaro {

// The value order is fixed; the order of the tests is that of `validate_filename`.
enum class FilenameError {
  Empty,
  TooLong,
  PathSeparator,
  Traversal,
  Control,
  BidiOverride,
  Colon,
  ReservedName,
  LeadingDot,
  DenylistedExtension,
};

// The value's name ("TooLong"), as log lines show it.
[[nodiscard]] std::string_view filename_error_text(FilenameError error);

// The text after the last ".", ASCII letters lower-cased; absent when there is no ".", or the
// last "." is the first or the last character (an earlier dot is never tried instead).
[[nodiscard]] std::optional<std::string> file_extension(std::string_view name);

// The part of a path after its last "/" (the whole path when it has none).
[[nodiscard]] std::string_view last_segment(std::string_view path);

// The text after the last "." of a name in full Unicode lower case, or the whole name lower-cased
// when it has no "."; "Report.DOCX" gives "docx", "README" gives "readme". Pages choose icons,
// editors and labels by it.
[[nodiscard]] std::string lowercase_extension(std::string_view name);

// The name, unchanged, or the first refusal in this order: Empty; TooLong (256 bytes or more);
// LeadingDot; then, at the first character that is refused, Control (U+0000-U+001F,
// U+007F-U+009F, U+FFFE, U+FFFF, or a byte sequence that is not UTF-8), PathSeparator, Colon or
// BidiOverride; Traversal (".."); Empty again when the name as the storage keeps it, without
// trailing dots and blanks ("virus.exe." is stored as "virus.exe"), is empty; ReservedName;
// DenylistedExtension, both also judged on the stored form.
// `denylist` holds extensions from the configuration, compared in ASCII lower case without a
// leading "." (".EXE" denies "exe").
[[nodiscard]] std::expected<std::string, FilenameError> validate_filename(
    std::string_view name, std::span<const std::string> denylist);

}  // namespace ovaro
