#pragma once
// CRC-32 (IEEE 802.3). Message and segment headers store its bitwise complement; blob,
// snapshot and settings files store it as computed.
//
// Every message the log writes and reads is checksummed, so the checksum is on the path of
// every write and of recovery: on processors with carry-less multiply (PCLMULQDQ) runs of
// 64 bytes and more are folded four 16-byte lanes at a time, several times faster than the
// table-driven zlib code, which takes the short rest and every other processor.
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorl {

// CRC-32 of `bytes` continued from `crc` (0 to start).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept { return crc32_update(0, bytes); }

namespace crc32_detail {
// The table-driven form alone, whatever the processor (for tests that hold the two forms
// to each other).
std::uint32_t crc32_update_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;
}  // namespace crc32_detail

}  // namespace vorl
