#pragma once
// Byte vectors written as hex text in tests: "F1 01" -> {0xF1, 0x01}. Spaces are ignored.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorl::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The bytes of a text, as a vector of their own.
inline Bytes bytes_copy(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace vorl::testing
