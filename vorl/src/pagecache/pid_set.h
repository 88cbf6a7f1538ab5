#pragma once
// The page ids of one log segment, for the segment accountant. Every version written
// inserts one and every version replaced in an inactive segment erases one, so this is a
// flat open-addressing table (linear probing, deletion by backward shift) instead of a
// tree of separately allocated nodes. Unordered; `to_set` lists the ids in order.
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "vorl/types.h"

namespace vorl {

class PidSet {
 public:
  // True when `pid` was not yet present.
  bool insert(PageId pid);
  // True when `pid` was present.
  bool erase(PageId pid);
  bool contains(PageId pid) const noexcept;
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Empties the set and gives back its table.
  void clear() noexcept;
  // Makes room for `n` ids without growing again.
  void reserve(std::size_t n);
  std::set<PageId> to_set() const;
  // The ids in ascending order.
  std::vector<PageId> to_sorted() const;

 private:
  // A slot holds pid + 1, or 0 when empty; the one pid that cannot be stored so is kept
  // in `has_max_`.
  static constexpr PageId kMaxPid = ~PageId{0};

  static std::size_t home(std::uint64_t key) noexcept {
    // splitmix64's finalizer: neighbouring page ids land far apart.
    key ^= key >> 30;
    key *= 0xBF58476D1CE4E5B9ull;
    key ^= key >> 27;
    key *= 0x94D049BB133111EBull;
    key ^= key >> 31;
    return static_cast<std::size_t>(key);
  }
  // Index of `key`'s slot, or of the empty slot where its probe ends.
  std::size_t find_slot(std::uint64_t key) const noexcept;
  void grow();
  void rehash(std::size_t slots);  // a power of two, larger than the table

  std::vector<std::uint64_t> slots_;  // size 0 or a power of two
  std::size_t size_ = 0;              // including has_max_
  bool has_max_ = false;
};

}  // namespace vorl
