// Unicode White_Space trimming for texts that people type (names, notes, settings lines): the
// blanks of every script count, not only ASCII spaces.
#pragma once

#include <string_view>

namespace ovaro::util {

// `text` without the Unicode White_Space characters at either end. An ill-formed UTF-8 byte ends
// the trimming like any other character that is not white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace ovaro::util
