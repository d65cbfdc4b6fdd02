// SHA-256 of a text and the lower-case hexadecimal of a digest's leading bytes: the WOPI replies
// state a file's version and a guest's id this way.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace ovaro::util {

using Sha256 = std::array<unsigned char, 32>;

[[nodiscard]] Sha256 sha256(std::string_view bytes);

// The first `count` bytes of `digest` (at most 32) as 2 × count lower-case hexadecimal digits.
[[nodiscard]] std::string hex_prefix(const Sha256& digest, std::size_t count);

}  // namespace ovaro::util
