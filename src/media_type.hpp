// The media type a stored file is served with, guessed from its name's extension: the document
// editor and browsers get the registered type of common office, image, text, audio, video and
// archive files, and "application/octet-stream" for everything else.
#pragma once

#include <optional>
#include <string_view>

namespace ovaro {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The text after the last "." of `file_name`; none when there is no "." or when the only one
// that counts is the first character (".profile"). "a." has the empty extension.
[[nodiscard]] std::optional<std::string_view> name_extension(std::string_view file_name);

// The registered media type of the extension (ASCII case ignored), or "application/octet-stream"
// without an extension or for one the table lacks.
[[nodiscard]] std::string_view media_type_for_name(std::string_view file_name);

}  // namespace ovaro
