#pragma once
// CRC-32 (IEEE 802.3), over zlib. Message and segment headers store its bitwise
// complement; blob, snapshot and settings files store it as computed.
#include <zlib.h>

#include <cstdint>
#include <span>

namespace vorl {

// CRC-32 of `bytes` continued from `crc` (0 to start).
inline std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // zlib takes a uInt length; feed large spans in pieces.
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  uLong c = crc;
  while (left > 0) {
    uInt n = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(c);
}

inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }

}  // namespace vorl
