#pragma once
// The bytewise order of two byte runs, compared eight bytes at a time in place: searches make
// several comparisons per node, and a call to the general comparison and then to memcmp for
// each costs more than the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorl {

// Negative, zero or positive as a sorts before, with or after b; on a common prefix the
// shorter sorts first.
inline int compare_key_bytes(const std::uint8_t* a, std::size_t na, const std::uint8_t* b, std::size_t nb) noexcept {
  const std::size_t n = std::min(na, nb);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

}  // namespace vorl
