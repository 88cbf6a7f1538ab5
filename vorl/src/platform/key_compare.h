#pragma once
// The bytewise order of two byte runs, compared eight bytes at a time in place: searches make
// several comparisons per node, and a call to the general comparison and then to memcmp for
// each costs more than the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorl {

namespace key_compare_detail {

// The order of one word of each run, read in place: zero when equal.
template <typename Word>
inline int word_order(const std::uint8_t* a, const std::uint8_t* b) noexcept {
  Word x;
  Word y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  if (x == y) return 0;
  if constexpr (sizeof(Word) == 8) {
    return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  } else if constexpr (sizeof(Word) == 4) {
    return __builtin_bswap32(x) < __builtin_bswap32(y) ? -1 : 1;
  } else {
    return __builtin_bswap16(x) < __builtin_bswap16(y) ? -1 : 1;
  }
}

}  // namespace key_compare_detail

// Negative, zero or positive as a sorts before, with or after b; on a common prefix the
// shorter sorts first.
inline int compare_key_bytes(const std::uint8_t* a, std::size_t na, const std::uint8_t* b, std::size_t nb) noexcept {
  using key_compare_detail::word_order;
  const std::size_t n = std::min(na, nb);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (const int c = word_order<std::uint64_t>(a + i, b + i)) return c;
  }
  // The last seven bytes or fewer in at most three steps: keys' lengths rarely fall on a
  // multiple of eight, and a byte loop would walk the tail one compare at a time.
  if (n - i >= 4) {
    if (const int c = word_order<std::uint32_t>(a + i, b + i)) return c;
    i += 4;
  }
  if (n - i >= 2) {
    if (const int c = word_order<std::uint16_t>(a + i, b + i)) return c;
    i += 2;
  }
  if (i < n && a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

}  // namespace vorl
