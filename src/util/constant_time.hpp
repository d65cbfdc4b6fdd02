// Comparing secrets (link keys, access tokens) so that the time taken tells nothing about where
// two texts of one length first differ.
#pragma once

#include <string_view>

#include <openssl/crypto.h>

namespace ovaro::util {

// Texts of different lengths differ; texts of one length are compared over their whole length.
[[nodiscard]] inline bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ovaro::util
