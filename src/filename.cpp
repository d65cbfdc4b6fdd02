#include "filename.hpp"

#include "util/ascii.hpp"
#include "util/unicode_text.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <unicode/utf8.h>

namespace ovaro {

namespace {

constexpr std::size_t kMaxNameBytes = 255;

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The embedding, override and isolate controls that can make a name read differently on screen;
// the plain direction marks (U+200E, U+200F, U+061C) change no order of existing text and pass.
bool is_bidi_override(UChar32 c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::optional<FilenameError> first_refused_character(std::string_view name) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // A byte sequence that is not UTF-8 has no character to show and could be read by the
    // storage as anything; it is refused like a control character, and so is a character that
    // no storage command (an XML document) can carry.
    if (c < 0 || util::is_control_code_point(static_cast<char32_t>(c)) ||
        util::is_xml_forbidden_code_point(static_cast<char32_t>(c))) {
      return FilenameError::Control;
    }
    if (c == '/' || c == '\\') {
      return FilenameError::PathSeparator;
    }
    if (c == ':') {
      return FilenameError::Colon;
    }
    if (is_bidi_override(c)) {
      return FilenameError::BidiOverride;
    }
  }
  return std::nullopt;
}

bool is_reserved(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  return std::ranges::any_of(kReservedNames, [stem](std::string_view reserved) {
    return std::ranges::equal(stem, reserved, [](char x, char y) { return ascii_upper(x) == y; });
  });
}

bool is_denied(std::string_view name, std::span<const std::string> denylist) {
  const std::optional<std::string> extension = file_extension(name);
  if (!extension) {
    return false;
  }
  return std::ranges::any_of(denylist, [&](std::string_view entry) {
    if (entry.starts_with('.')) {
      entry.remove_prefix(1);
    }
    return util::ascii_iequals(entry, *extension);
  });
}

}  // namespace

std::string_view filename_error_text(FilenameError error) {
  switch (error) {
    case FilenameError::Empty:
      return "Empty";
    case FilenameError::TooLong:
      return "TooLong";
    case FilenameError::PathSeparator:
      return "PathSeparator";
    case FilenameError::Traversal:
      return "Traversal";
    case FilenameError::Control:
      return "Control";
    case FilenameError::BidiOverride:
      return "BidiOverride";
    case FilenameError::Colon:
      return "Colon";
    case FilenameError::ReservedName:
      return "ReservedName";
    case FilenameError::LeadingDot:
      return "LeadingDot";
    case FilenameError::DenylistedExtension:
      return "DenylistedExtension";
  }
  return "Empty";
}

std::optional<std::string> file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return std::nullopt;
  }
  std::string extension(name.substr(dot + 1));
  std::ranges::transform(extension, extension.begin(), util::ascii_lower);
  return extension;
}

std::expected<std::string, FilenameError> validate_filename(std::string_view name,
                                                            std::span<const std::string> denylist) {
  if (name.empty()) {
    return std::unexpected(FilenameError::Empty);
  }
  if (name.size() > kMaxNameBytes) {
    return std::unexpected(FilenameError::TooLong);
  }
  if (name.starts_with('.')) {
    return std::unexpected(FilenameError::LeadingDot);
  }
  if (const auto refused = first_refused_character(name)) {
    return std::unexpected(*refused);
  }
  if (name.find("..") != std::string_view::npos) {
    return std::unexpected(FilenameError::Traversal);
  }
  // The storage drops trailing dots and blanks, so "CON." and "virus.exe " are judged as the
  // names they become, and " ." would become the empty name: the folder itself.
  const std::size_t kept = name.find_last_not_of(". ");
  const std::string_view stored = name.substr(0, kept == std::string_view::npos ? 0 : kept + 1);
  if (stored.empty()) {
    return std::unexpected(FilenameError::Empty);
  }
  if (is_reserved(name) || is_reserved(stored)) {
    return std::unexpected(FilenameError::ReservedName);
  }
  if (is_denied(name, denylist) || is_denied(stored, denylist)) {
    return std::unexpected(FilenameError::DenylistedExtension);
  }
  return std::string(name);
}

std::string_view last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string lowercase_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return util::to_lower_full(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

}  // namespace ovaro
