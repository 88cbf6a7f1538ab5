#pragma once
// Comparison of secrets (signatures, password hashes) whose time does not depend on where
// the texts first differ. The lengths are not secret.
#include <string_view>

#include <openssl/crypto.h>

namespace tallowbrine {

inline bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tallowbrine
