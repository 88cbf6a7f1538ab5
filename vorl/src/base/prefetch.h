#pragma once
// Asking for a run of bytes before they are read: misses that would come one after the
// other then overlap.
#include <cstddef>

namespace vorl {

inline constexpr std::size_t kCacheLineBytes = 64;

// Asks for every cache line of [from, from + bytes): points one line apart from the start,
// and the last byte, leave none out whatever the alignment. A prefetch never faults.
// kForWrite when the lines are about to be written rather than read.
template <bool kForWrite = false>
inline void prefetch_bytes(const void* from, std::size_t bytes) noexcept {
  if (bytes == 0) return;
  const auto* first = static_cast<const char*>(from);
  for (std::size_t off = 0; off < bytes; off += kCacheLineBytes) __builtin_prefetch(first + off, kForWrite ? 1 : 0);
  __builtin_prefetch(first + bytes - 1, kForWrite ? 1 : 0);
}

}  // namespace vorl
