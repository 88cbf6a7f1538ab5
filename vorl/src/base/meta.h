#pragma once
// Meta: the content of the META page, the ordered map from tree name to the tree's root
// page. Its log body is described in serialization.h.
#include <map>
#include <optional>
#include <span>
#include <string>

#include "vorl/shared_bytes.h"
#include "vorl/types.h"

namespace vorl {

// Byte-string order, also against raw byte spans (lookups without a copy).
struct SharedBytesLess {
  using is_transparent = void;
  bool operator()(const SharedBytes& a, const SharedBytes& b) const noexcept { return a < b; }
  bool operator()(const SharedBytes& a, std::span<const std::uint8_t> b) const noexcept {
    return compare_bytes(a.bytes(), b) < 0;
  }
  bool operator()(std::span<const std::uint8_t> a, const SharedBytes& b) const noexcept {
    return compare_bytes(a, b.bytes()) < 0;
  }
};

class Meta {
 public:
  using Map = std::map<SharedBytes, PageId, SharedBytesLess>;
  Map inner;

  friend bool operator==(const Meta&, const Meta&) = default;
};

// The root page stored under `name`, or none.
std::optional<PageId> meta_lookup(const Meta& meta, std::span<const std::uint8_t> name);

// Meta { inner: {[95, 95]: 3, [97]: 7} }
std::string meta_debug(const Meta& meta);

}  // namespace vorl
