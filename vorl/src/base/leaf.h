#pragma once
// Leaf: the sorted (stored key, value) pairs of a tree leaf, immutable, in one shared block.
//
// Every key and value of up to kMaxPackedLen bytes lies in the block itself; a longer one
// keeps a SharedBytes of its own (a large value must not be copied with the leaf's small
// ones on every change, nor keep them alive). A copy of a Leaf shares the block (one count
// for the whole leaf, rather than one per key and value); a change builds a new leaf, so a
// leaf reached through the page cache never changes under its readers. Strings handed out
// (key_shared, value_shared) are slices of the block: no byte is copied for them.
//
// The block (in memory only; the log has an encoding of its own):
//   u32 count, u32 key area length, u32 value area length, u32 external strings
//   u32 key_end[count]    end of key i in the key area (key i starts where i - 1 ends)
//   u32 value_end[count]  the same for values in the value area
//   key area, value area
// An end with kExternalBit set marks an external string: its four bytes in the area hold
// the index of its SharedBytes in the leaf's external list. Searches read the header, the
// key ends and the key area, which lie together at the start of the block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "vorl/shared_bytes.h"

namespace vorl {

using ByteSpan = std::span<const std::uint8_t>;

// The longest string that goes into a leaf's block: a longer one keeps a block of its own.
inline constexpr std::size_t kMaxPackedLen = 512;

class Leaf {
 public:
  struct Search {
    std::size_t pos;  // of the equal key, or where the probe would be inserted
    bool found;
  };

  // The empty leaf (no block).
  Leaf() noexcept = default;
  // A leaf of these pairs; keys strictly ascending, both lists of one length (fatal
  // otherwise).
  Leaf(const std::vector<SharedBytes>& keys, const std::vector<SharedBytes>& values);
  // The same from byte runs that the leaf copies (a node read back from the log).
  static Leaf from_views(std::span<const ByteSpan> keys, std::span<const ByteSpan> values);

  std::size_t size() const noexcept { return block_.empty() ? 0 : header()[kCount]; }
  bool empty() const noexcept { return size() == 0; }

  // The bytes of stored key / value i (i < size(), unchecked); they live as long as the leaf.
  ByteSpan key(std::size_t i) const noexcept { return string_at(key_ends(), key_area(), i); }
  ByteSpan value(std::size_t i) const noexcept { return string_at(value_ends(), value_area(), i); }
  // The same as a string that shares the leaf's block (or the external string).
  SharedBytes key_shared(std::size_t i) const { return shared_at(key_ends(), key_area(), i); }
  SharedBytes value_shared(std::size_t i) const { return shared_at(value_ends(), value_area(), i); }

  // What the keys and values take in the log's encoding: each string's varint length and
  // its bytes.
  std::size_t encoded_strings_size() const noexcept;

  // Binary search of the stored keys for `probe`.
  Search search(ByteSpan probe) const noexcept;

  // New leaves; this one stays as it is.
  // Entry i's value replaced.
  Leaf with_value(std::size_t i, const SharedBytes& value) const;
  // A new entry at position i (the keys stay ascending: the caller searched for it).
  Leaf with_inserted(std::size_t i, const SharedBytes& key, const SharedBytes& value) const;
  // Entry i removed.
  Leaf without(std::size_t i) const;
  // Entries [from, to), each stored key rewritten as `leading` followed by the key, without
  // its first `drop` bytes (leading empty and drop 0: the keys as they are).
  Leaf range(std::size_t from, std::size_t to, ByteSpan leading = {}, std::size_t drop = 0) const;
  // This leaf's entries then `right`'s, the keys of each rewritten as by range().
  static Leaf concat(const Leaf& left, ByteSpan left_leading, std::size_t left_drop, const Leaf& right,
                     ByteSpan right_leading, std::size_t right_drop);

  // The keys and values as lists of strings that share the block (tests, debug texts).
  std::vector<SharedBytes> keys() const;
  std::vector<SharedBytes> values() const;

  // Asks for the cache lines a search reads: the header, the key ends and the key area.
  void prefetch_keys() const noexcept;
  // Asks for the line that a copy of the leaf writes (the block's count).
  void prefetch_count() const noexcept { block_.prefetch_count(); }

  // Equal pairs, whatever the form.
  friend bool operator==(const Leaf& a, const Leaf& b) noexcept;

 private:
  friend class LeafWriter;
  friend class LeafSplice;
  static constexpr std::uint32_t kExternalBit = 0x80000000u;
  static constexpr std::uint32_t kOffsetMask = 0x7FFFFFFFu;
  enum : std::size_t { kCount = 0, kKeyArea = 1, kValueArea = 2, kExternals = 3, kHeaderWords = 4 };

  const std::uint32_t* header() const noexcept { return reinterpret_cast<const std::uint32_t*>(block_.data()); }
  const std::uint32_t* key_ends() const noexcept { return header() + kHeaderWords; }
  const std::uint32_t* value_ends() const noexcept { return key_ends() + header()[kCount]; }
  const std::uint8_t* key_area() const noexcept {
    return reinterpret_cast<const std::uint8_t*>(value_ends() + header()[kCount]);
  }
  const std::uint8_t* value_area() const noexcept { return key_area() + header()[kKeyArea]; }

  static std::uint32_t start_of(const std::uint32_t* ends, std::size_t i) noexcept {
    return i == 0 ? 0 : ends[i - 1] & kOffsetMask;
  }
  std::uint32_t external_index(const std::uint8_t* area, std::uint32_t start) const noexcept {
    std::uint32_t index;
    std::memcpy(&index, area + start, sizeof index);
    return index;
  }
  ByteSpan string_at(const std::uint32_t* ends, const std::uint8_t* area, std::size_t i) const noexcept {
    const std::uint32_t start = start_of(ends, i);
    const std::uint32_t end = ends[i];
    if (end & kExternalBit) return external_[external_index(area, start)].bytes();
    return {area + start, end - start};
  }
  SharedBytes shared_at(const std::uint32_t* ends, const std::uint8_t* area, std::size_t i) const;
  // Whether no string lives outside the block (the changes that copy runs of it apply).
  bool all_in_block() const noexcept;

  SharedBytes block_;
  std::vector<SharedBytes> external_;
};

}  // namespace vorl
