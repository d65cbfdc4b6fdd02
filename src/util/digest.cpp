#include "util/digest.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace ovaro::util {

Sha256 sha256(std::string_view bytes) {
  Sha256 out{};
  unsigned int length = 0;
  // Fails only when OpenSSL cannot allocate its context; the digest then stays all zeros.
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

std::string hex_prefix(const Sha256& digest, std::size_t count) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  count = std::min(count, digest.size());
  std::string out;
  out.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace ovaro::util
