/*
 * Pairs a key with whether the range includes it, excludes it or has no limit on that side;
 * callers build one through the static functions.
 */
#pragma once
// KeyBound: one end of a scan range.
#include <cstdint>
#include <span>
#include <utility>

#include "vorl/shared_bytes.h"

namespace vorl {

struct KeyBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  SharedBytes key;  // empty for Unbounded

  static KeyBound included(SharedBytes key) { return {Kind::Included, std::move(key)}; }
  static KeyBound excluded(SharedBytes key) { return {Kind::Excluded, std::move(key)}; }
  static KeyBound included(std::span<const std::uint8_t> key) { return included(SharedBytes(key)); }
  static KeyBound excluded(std::span<const std::uint8_t> key) { return excluded(SharedBytes(key)); }
  static KeyBound unbounded() { return {}; }

  // Compares kind and key, so included and excluded bounds on one key differ.
  friend bool operator==(const KeyBound&, const KeyBound&) = default;
};

}  // namespace vorl
