/*
 * Builds, searches and changes the blocks behind leaves. LeafWriter takes any mix of packed and
 * external strings from a source that names each key and value, while LeafSplice copies runs of an
 * existing block and works just when no string is external. The changing methods of Leaf pick the
 * splice when all_in_block() holds and the new strings fit, and otherwise hand a source to the
 * writer. Either way a new block is sized, filled through raw pointers and then moved into the
 * result, while the old leaf is only read. Ends are running offsets within their own area, so an
 * edit shifts the ends behind it.
 */
#include "base/leaf.h"

#include <fmt/format.h>

#include "base/prefetch.h"
#include "base/serialization.h"
#include "platform/fatal_texts.h"
#include "platform/key_compare.h"
#include "vorl/fatal.h"

namespace vorl {

namespace {

// The bytes from the block's start that a search asks for at once: the header, the key
// ends and the key area of a leaf of a dozen short keys, and the first values.
constexpr std::size_t kPrefetchBytes = 512;

// The limit is inclusive: 512 bytes are packed, 513 go external. An empty string packs too and
// takes no area bytes.
bool packs(std::size_t len) noexcept { return len <= kMaxPackedLen; }

// An empty span may carry a null pointer, which memcpy must not get even for a length of zero.
void copy_bytes(std::uint8_t* to, ByteSpan from) noexcept {
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
}

}  // namespace

// One string of a new leaf: `head` then `tail`; `whole`, when set, is a string with exactly
// these bytes that an external entry may share instead of copying them.
struct LeafPart {
  // Both spans only borrow their bytes, which must stay alive until the build has finished. The
  // head is filled just when a range puts leading bytes before a stored key.
  ByteSpan head;
  ByteSpan tail;
  const SharedBytes* whole = nullptr;

  std::size_t size() const noexcept { return head.size() + tail.size(); }
};

// Writes new leaves from a source of entries: size() and, for i below it, key(i) and value(i)
// as LeafParts, in ascending key order. Two passes: the sizes, then the bytes, so the block
// is allocated once at its size.
class LeafWriter {
 public:
  // Each key and value is asked for twice, so the source must answer the same both times: the
  // areas are sized from the first answers and filled from the second.
  template <typename Source>
  static Leaf build(const Source& src) {
    const std::size_t n = src.size();
    Leaf out;
    // No entries means no block at all, the form that size() reads as 0 without touching a header.
    if (n == 0) return out;
    std::size_t key_area = 0;
    std::size_t value_area = 0;
    std::size_t externals = 0;
    // An external string costs four bytes of area whatever its length: a 600-byte key adds 4 to
    // key_area and 1 to externals.
    auto count = [&externals](std::size_t& area, const LeafPart& part) {
      const std::size_t len = part.size();
      if (packs(len)) {
        area += len;
      } else {
        area += sizeof(std::uint32_t);
        ++externals;
      }
    };
    for (std::size_t i = 0; i < n; ++i) {
      count(key_area, src.key(i));
      count(value_area, src.value(i));
    }
    // The top bit of an end is the external mark, so offsets have 31 bits. The test must come
    // before the narrowing casts below, which would hide a larger size.
    if (n > Leaf::kOffsetMask || key_area > Leaf::kOffsetMask || value_area > Leaf::kOffsetMask) {
      fatal(fmt::format(fatal_texts::kLeafTooLarge, n, key_area + value_area));
    }
    // With three entries the header and ends take (4 + 6) * 4 = 40 bytes, so the key area starts
    // at byte 40.
    const std::size_t table = (Leaf::kHeaderWords + 2 * n) * sizeof(std::uint32_t);
    SharedBytes block = SharedBytes::with_size(table + key_area + value_area);
    std::uint8_t* base = block.unique_data();
    auto* words = reinterpret_cast<std::uint32_t*>(base);
    words[Leaf::kCount] = static_cast<std::uint32_t>(n);
    words[Leaf::kKeyArea] = static_cast<std::uint32_t>(key_area);
    words[Leaf::kValueArea] = static_cast<std::uint32_t>(value_area);
    words[Leaf::kExternals] = static_cast<std::uint32_t>(externals);
    std::uint32_t* key_ends = words + Leaf::kHeaderWords;
    std::uint32_t* value_ends = key_ends + n;
    std::uint8_t* keys = base + table;
    std::uint8_t* values = keys + key_area;
    out.external_.reserve(externals);
    std::uint32_t key_pos = 0;
    std::uint32_t value_pos = 0;
    // Appends one string at pos and returns the end to store. From pos 10, a 5-byte string gives
    // 15; a 600-byte one after it writes its index into bytes 15 to 18 and gives 19 with the mark
    // set. The mark goes only into the returned end, so pos stays a plain offset.
    auto put = [&out](std::uint8_t* area, std::uint32_t& pos, const LeafPart& part) -> std::uint32_t {
      const std::size_t len = part.size();
      if (packs(len)) {
        copy_bytes(area + pos, part.head);
        copy_bytes(area + pos + part.head.size(), part.tail);
        pos += static_cast<std::uint32_t>(len);
        return pos;
      }
      // Keys and values share one external list, and the index is the slot that the push_back
      // below fills, so it must be read first.
      const auto index = static_cast<std::uint32_t>(out.external_.size());
      // Sharing the whole string copies none of its bytes. With a head in front the result is a
      // different string and has to be joined.
      if (part.whole != nullptr && part.head.empty()) {
        out.external_.push_back(*part.whole);
      } else {
        out.external_.push_back(SharedBytes::join(part.head, part.tail));
      }
      // Strings of any length come before this place, so it may be unaligned for a u32; memcpy
      // copes with that, a direct store would not.
      std::memcpy(area + pos, &index, sizeof index);
      pos += sizeof index;
      return pos | Leaf::kExternalBit;
    };
    for (std::size_t i = 0; i < n; ++i) {
      key_ends[i] = put(keys, key_pos, src.key(i));
      value_ends[i] = put(values, value_pos, src.value(i));
    }
    out.block_ = std::move(block);
    return out;
  }

  // Entry i of `leaf`, its key rewritten as Leaf::range describes.
  static LeafPart key_of(const Leaf& leaf, std::size_t i, ByteSpan leading, std::size_t drop) noexcept {
    const ByteSpan stored = leaf.key(i);
    if (drop < leading.size()) return LeafPart{leading.subspan(drop), stored, nullptr};
    const std::size_t skip = drop - leading.size();
    if (skip >= stored.size()) return LeafPart{};
    // An external key can be shared only when nothing is cut from it. A shortened one is packed if
    // it now fits, or copied into a new external string.
    return LeafPart{{}, stored.subspan(skip), skip == 0 ? external_of(leaf.key_ends(), leaf, i) : nullptr};
  }
  // Values are never rewritten, so an external value is always passed on as a shared string.
  static LeafPart value_of(const Leaf& leaf, std::size_t i) noexcept {
    return LeafPart{{}, leaf.value(i), external_of(leaf.value_ends(), leaf, i)};
  }

 private:
  // The ends pointer also tells which area holds the index, so it must be exactly key_ends() or
  // value_ends() of this leaf. The result points into the leaf's own list and is valid only while
  // that leaf lives.
  static const SharedBytes* external_of(const std::uint32_t* ends, const Leaf& leaf, std::size_t i) noexcept {
    if (!(ends[i] & Leaf::kExternalBit)) return nullptr;
    const std::uint8_t* area = ends == leaf.key_ends() ? leaf.key_area() : leaf.value_area();
    return &leaf.external_[leaf.external_index(area, Leaf::start_of(ends, i))];
  }
};

namespace {

// Keeps the address of s, so s must outlive the build.
LeafPart part_of(const SharedBytes& s) noexcept { return LeafPart{{}, s.bytes(), &s}; }

// The size comes from the keys alone, so the caller must first make sure that there are as many
// values.
struct ListSource {
  const std::vector<SharedBytes>& keys;
  const std::vector<SharedBytes>& values;
  std::size_t size() const noexcept { return keys.size(); }
  LeafPart key(std::size_t i) const noexcept { return part_of(keys[i]); }
  LeafPart value(std::size_t i) const noexcept { return part_of(values[i]); }
};

// No whole string is offered here, so even long strings are copied and the new leaf does not
// depend on the viewed memory.
struct ViewSource {
  std::span<const ByteSpan> keys;
  std::span<const ByteSpan> values;
  std::size_t size() const noexcept { return keys.size(); }
  LeafPart key(std::size_t i) const noexcept { return LeafPart{{}, keys[i], nullptr}; }
  LeafPart value(std::size_t i) const noexcept { return LeafPart{{}, values[i], nullptr}; }
};

// Entries [from, from + count) of a leaf, keys rewritten.
struct RangeSource {
  const Leaf& leaf;
  std::size_t from;
  std::size_t count;
  ByteSpan leading;
  std::size_t drop;
  std::size_t size() const noexcept { return count; }
  LeafPart key(std::size_t i) const noexcept { return LeafWriter::key_of(leaf, from + i, leading, drop); }
  LeafPart value(std::size_t i) const noexcept { return LeafWriter::value_of(leaf, from + i); }
};

// With three entries on the left, position 4 is entry 1 of the right. The caller must see to it
// that the left's rewritten keys sort below the right's, as no order is checked here.
struct ConcatSource {
  RangeSource left;
  RangeSource right;
  std::size_t size() const noexcept { return left.size() + right.size(); }
  LeafPart key(std::size_t i) const noexcept { return i < left.size() ? left.key(i) : right.key(i - left.size()); }
  LeafPart value(std::size_t i) const noexcept {
    return i < left.size() ? left.value(i) : right.value(i - left.size());
  }
};

// Inserting at 2 into three entries keeps old 0 and 1, puts the new pair at 2 and moves old 2 to
// 3. A position equal to leaf.size() appends.
struct InsertSource {
  const Leaf& leaf;
  std::size_t at;
  const SharedBytes& new_key;
  const SharedBytes& new_value;
  std::size_t size() const noexcept { return leaf.size() + 1; }
  LeafPart key(std::size_t i) const noexcept {
    if (i == at) return part_of(new_key);
    return LeafWriter::key_of(leaf, i < at ? i : i - 1, {}, 0);
  }
  LeafPart value(std::size_t i) const noexcept {
    if (i == at) return part_of(new_value);
    return LeafWriter::value_of(leaf, i < at ? i : i - 1);
  }
};

// The keys go through key_of with nothing to cut, so external keys stay shared with the old leaf.
struct ReplaceSource {
  const Leaf& leaf;
  std::size_t at;
  const SharedBytes& new_value;
  std::size_t size() const noexcept { return leaf.size(); }
  LeafPart key(std::size_t i) const noexcept { return LeafWriter::key_of(leaf, i, {}, 0); }
  LeafPart value(std::size_t i) const noexcept { return i == at ? part_of(new_value) : LeafWriter::value_of(leaf, i); }
};

// Removing entry 1 of three maps new positions 0 and 1 to old 0 and 2. The leaf must not be empty,
// or size() would wrap around.
struct RemoveSource {
  const Leaf& leaf;
  std::size_t at;
  std::size_t size() const noexcept { return leaf.size() - 1; }
  LeafPart key(std::size_t i) const noexcept { return LeafWriter::key_of(leaf, i < at ? i : i + 1, {}, 0); }
  LeafPart value(std::size_t i) const noexcept { return LeafWriter::value_of(leaf, i < at ? i : i + 1); }
};

}  // namespace

Leaf::Leaf(const std::vector<SharedBytes>& keys, const std::vector<SharedBytes>& values) {
  // ListSource indexes the values by the number of keys, so the lengths must agree before it is
  // used.
  if (keys.size() != values.size()) fatal(fatal_texts::kLeafKeysValuesDiffer);
  *this = LeafWriter::build(ListSource{keys, values});
}

Leaf Leaf::from_views(std::span<const ByteSpan> keys, std::span<const ByteSpan> values) {
  if (keys.size() != values.size()) fatal(fatal_texts::kLeafKeysValuesDiffer);
  return LeafWriter::build(ViewSource{keys, values});
}

// A slice counts from the start of the block but ends count from their area, so the area's own
// offset is added: with 40 bytes of header and ends, a key starting at 6 is sliced from byte 46.
SharedBytes Leaf::shared_at(const std::uint32_t* ends, const std::uint8_t* area, std::size_t i) const {
  const std::uint32_t start = start_of(ends, i);
  const std::uint32_t end = ends[i];
  if (end & kExternalBit) return external_[external_index(area, start)];
  return block_.slice(static_cast<std::size_t>(area - block_.data()) + start, end - start);
}

// Finds the first key not below the probe. Keys before lo are below it, and keys from lo + count
// on are not. For keys b, d, f and probe d, the first step looks at d and keeps count 1, the
// second looks at b and moves lo to 1.
Leaf::Search Leaf::search(ByteSpan probe) const noexcept {
  const std::size_t n = size();
  std::size_t lo = 0;
  std::size_t count = n;
  while (count > 0) {
    const std::size_t step = count / 2;
    const std::size_t mid = lo + step;
    const ByteSpan k = key(mid);
    if (compare_key_bytes(k.data(), k.size(), probe.data(), probe.size()) < 0) {
      lo = mid + 1;
      count -= step + 1;
    } else {
      count = step;
    }
  }
  // Here each key is below the probe, or the leaf is empty, so there is no key at lo to read.
  if (lo == n) return {lo, false};
  // The loop stops at a position without noting equality, so one more comparison decides found.
  const ByteSpan k = key(lo);
  return {lo, compare_key_bytes(k.data(), k.size(), probe.data(), probe.size()) == 0};
}

// The common changes of a leaf whose strings all lie in its block, as copies of runs of its
// block: a write makes one of them, and copying the areas in a few runs costs less than
// rebuilding the leaf string by string.
class LeafSplice {
 public:
  // A block for n entries and areas of these lengths, its header written; the caller fills
  // the ends and the areas.
  LeafSplice(std::size_t n, std::size_t key_area, std::size_t value_area) : n_(n) {
    const std::size_t table = (Leaf::kHeaderWords + 2 * n) * sizeof(std::uint32_t);
    block_ = SharedBytes::with_size(table + key_area + value_area);
    std::uint8_t* base = block_.unique_data();
    words_ = reinterpret_cast<std::uint32_t*>(base);
    words_[Leaf::kCount] = static_cast<std::uint32_t>(n);
    words_[Leaf::kKeyArea] = static_cast<std::uint32_t>(key_area);
    words_[Leaf::kValueArea] = static_cast<std::uint32_t>(value_area);
    // A spliced leaf has no external strings, which lets later changes to it be spliced as well.
    words_[Leaf::kExternals] = 0;
    keys_ = base + table;
    values_ = keys_ + key_area;
  }

  std::uint32_t* key_ends() noexcept { return words_ + Leaf::kHeaderWords; }
  std::uint32_t* value_ends() noexcept { return key_ends() + n_; }
  std::uint8_t* keys() noexcept { return keys_; }
  std::uint8_t* values() noexcept { return values_; }

  // Callable only on an rvalue because it takes the block away: the splice must not be used
  // afterwards.
  Leaf finish() && {
    Leaf out;
    out.block_ = std::move(block_);
    return out;
  }

  // `count` ends from `from`, each moved by `delta` (modulo 2^32: a negative move).
  static void copy_ends(std::uint32_t* to, const std::uint32_t* from, std::size_t count, std::uint32_t delta) noexcept {
    // Moving end 12 back by 5 adds 2^32 - 5 and wraps to 7. This holds only for ends without the
    // external mark, which the shift would otherwise carry along.
    for (std::size_t j = 0; j < count; ++j) to[j] = from[j] + delta;
  }
  static void copy_run(std::uint8_t* to, const std::uint8_t* from, std::size_t len) noexcept {
    // Runs are often empty, as when the last entry changes and nothing follows it, and an empty
    // string's pointer may be null.
    if (len != 0) std::memcpy(to, from, len);
  }

 private:
  // The entry count of the new leaf, not of the one copied from; it decides where the value ends
  // begin.
  std::size_t n_;
  SharedBytes block_;
  std::uint32_t* words_ = nullptr;
  std::uint8_t* keys_ = nullptr;
  std::uint8_t* values_ = nullptr;
};

// The empty leaf has no header to read and counts as packed, so a first insert can be spliced.
bool Leaf::all_in_block() const noexcept { return block_.empty() || header()[kExternals] == 0; }

std::size_t Leaf::encoded_strings_size() const noexcept {
  const std::size_t n = size();
  if (n == 0) return 0;
  // With an external string the area lengths count four index bytes instead of the string, so each
  // string has to be measured.
  if (!all_in_block()) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      total += bytes_serialized_size(key(i).size()) + bytes_serialized_size(value(i).size());
    }
    return total;
  }
  // Every string in the block: the two areas, a length byte each, and a second one for each
  // longer than 240 bytes (none passes kMaxPackedLen, well below the three-byte lengths).
  // Key ends and value ends lie one after the other.
  static_assert(kMaxPackedLen <= 2287);
  std::size_t longer = 0;
  const std::uint32_t* ends = key_ends();
  for (std::size_t list = 0; list < 2; ++list, ends += n) {
    std::uint32_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // For ends 100 and 400 the lengths are 100 and 300, so this list adds one extra length byte.
      // The ends need no masking here, as none carries the mark.
      longer += ends[i] - start > 240 ? 1 : 0;
      start = ends[i];
    }
  }
  return header()[kKeyArea] + header()[kValueArea] + 2 * n + longer;
}

Leaf Leaf::with_value(std::size_t i, const SharedBytes& value) const {
  // A value too long to pack needs an external entry, which only the writer can make.
  if (!all_in_block() || !packs(value.size())) return LeafWriter::build(ReplaceSource{*this, i, value});
  const std::size_t n = size();
  const std::uint32_t* ve = value_ends();
  const std::uint32_t start = start_of(ve, i);
  const std::uint32_t old_len = ve[i] - start;
  const auto new_len = static_cast<std::uint32_t>(value.size());
  const std::uint32_t value_area_len = header()[kValueArea];
  LeafSplice out(n, header()[kKeyArea], value_area_len - old_len + new_len);
  // Key ends are offsets within the key area, which does not change, so they are copied as raw
  // bytes.
  LeafSplice::copy_run(reinterpret_cast<std::uint8_t*>(out.key_ends()),
                       reinterpret_cast<const std::uint8_t*>(key_ends()), n * sizeof(std::uint32_t));
  LeafSplice::copy_ends(out.value_ends(), ve, i, 0);
  // The shift starts at entry i itself. Replacing 6 bytes by 9 at entry 1 turns ends 4, 10, 15
  // into 4, 13, 18; a shorter value wraps the difference and moves them back.
  LeafSplice::copy_ends(out.value_ends() + i, ve + i, n - i, new_len - old_len);
  LeafSplice::copy_run(out.keys(), key_area(), header()[kKeyArea]);
  LeafSplice::copy_run(out.values(), value_area(), start);
  LeafSplice::copy_run(out.values() + start, value.data(), new_len);
  LeafSplice::copy_run(out.values() + start + new_len, value_area() + ve[i], value_area_len - ve[i]);
  return std::move(out).finish();
}

Leaf Leaf::with_inserted(std::size_t i, const SharedBytes& key, const SharedBytes& value) const {
  if (!all_in_block() || !packs(key.size()) || !packs(value.size())) {
    return LeafWriter::build(InsertSource{*this, i, key, value});
  }
  const std::size_t n = size();
  // An empty leaf has no block, so its header and ends must not be read.
  const std::uint32_t key_area_len = n == 0 ? 0 : header()[kKeyArea];
  const std::uint32_t value_area_len = n == 0 ? 0 : header()[kValueArea];
  const auto klen = static_cast<std::uint32_t>(key.size());
  const auto vlen = static_cast<std::uint32_t>(value.size());
  LeafSplice out(n + 1, key_area_len + klen, value_area_len + vlen);
  // For i equal to n this is the last end, which is the area's length, so the new key goes behind
  // all others.
  const std::uint32_t kstart = n == 0 ? 0 : start_of(key_ends(), i);
  const std::uint32_t vstart = n == 0 ? 0 : start_of(value_ends(), i);
  if (n != 0) {
    LeafSplice::copy_ends(out.key_ends(), key_ends(), i, 0);
    // Old end i lands in slot i + 1, leaving slot i for the new entry. Inserting a 2-byte key at 1
    // turns key ends 3, 7 into 3, 5, 9.
    LeafSplice::copy_ends(out.key_ends() + i + 1, key_ends() + i, n - i, klen);
    LeafSplice::copy_ends(out.value_ends(), value_ends(), i, 0);
    LeafSplice::copy_ends(out.value_ends() + i + 1, value_ends() + i, n - i, vlen);
    LeafSplice::copy_run(out.keys(), key_area(), kstart);
    LeafSplice::copy_run(out.keys() + kstart + klen, key_area() + kstart, key_area_len - kstart);
    LeafSplice::copy_run(out.values(), value_area(), vstart);
    LeafSplice::copy_run(out.values() + vstart + vlen, value_area() + vstart, value_area_len - vstart);
  }
  out.key_ends()[i] = kstart + klen;
  out.value_ends()[i] = vstart + vlen;
  LeafSplice::copy_run(out.keys() + kstart, key.data(), klen);
  LeafSplice::copy_run(out.values() + vstart, value.data(), vlen);
  return std::move(out).finish();
}

Leaf Leaf::without(std::size_t i) const {
  if (!all_in_block()) return LeafWriter::build(RemoveSource{*this, i});
  const std::size_t n = size();
  // Removing the last entry gives the leaf without a block, the same empty form that the writer
  // returns.
  if (n == 1) return Leaf{};
  const std::uint32_t* ke = key_ends();
  const std::uint32_t* ve = value_ends();
  const std::uint32_t kstart = start_of(ke, i);
  const std::uint32_t vstart = start_of(ve, i);
  const std::uint32_t klen = ke[i] - kstart;
  const std::uint32_t vlen = ve[i] - vstart;
  const std::uint32_t key_area_len = header()[kKeyArea];
  const std::uint32_t value_area_len = header()[kValueArea];
  LeafSplice out(n - 1, key_area_len - klen, value_area_len - vlen);
  LeafSplice::copy_ends(out.key_ends(), ke, i, 0);
  // Entries behind the removed one move down a slot and back by its length: removing entry 1 from
  // ends 3, 5, 9 leaves 3, 7.
  LeafSplice::copy_ends(out.key_ends() + i, ke + i + 1, n - i - 1, 0u - klen);
  LeafSplice::copy_ends(out.value_ends(), ve, i, 0);
  LeafSplice::copy_ends(out.value_ends() + i, ve + i + 1, n - i - 1, 0u - vlen);
  LeafSplice::copy_run(out.keys(), key_area(), kstart);
  LeafSplice::copy_run(out.keys() + kstart, key_area() + ke[i], key_area_len - ke[i]);
  LeafSplice::copy_run(out.values(), value_area(), vstart);
  LeafSplice::copy_run(out.values() + vstart, value_area() + ve[i], value_area_len - ve[i]);
  return std::move(out).finish();
}

Leaf Leaf::range(std::size_t from, std::size_t to, ByteSpan leading, std::size_t drop) const {
  const bool rewrites = !leading.empty() || drop != 0;
  // The whole leaf with unchanged keys is just a copy that shares the block.
  if (!rewrites && from == 0 && to == size()) return *this;
  // Rewriting changes key lengths, and may push one across the packing limit, so the writer has to
  // measure them again.
  if (rewrites || !all_in_block()) return LeafWriter::build(RangeSource{*this, from, to - from, leading, drop});
  // Must come before the ends are read: an empty range has no last entry, and to - 1 would wrap
  // for to = 0.
  if (from == to) return Leaf{};
  const std::uint32_t* ke = key_ends();
  const std::uint32_t* ve = value_ends();
  const std::uint32_t kstart = start_of(ke, from);
  const std::uint32_t vstart = start_of(ve, from);
  const std::uint32_t kend = ke[to - 1];
  const std::uint32_t vend = ve[to - 1];
  LeafSplice out(to - from, kend - kstart, vend - vstart);
  // Ends are rebased to the start of the run: entries 1 and 2 of ends 3, 5, 9 become 2, 6.
  LeafSplice::copy_ends(out.key_ends(), ke + from, to - from, 0u - kstart);
  LeafSplice::copy_ends(out.value_ends(), ve + from, to - from, 0u - vstart);
  LeafSplice::copy_run(out.keys(), key_area() + kstart, kend - kstart);
  LeafSplice::copy_run(out.values(), value_area() + vstart, vend - vstart);
  return std::move(out).finish();
}

Leaf Leaf::concat(const Leaf& left, ByteSpan left_leading, std::size_t left_drop, const Leaf& right,
                  ByteSpan right_leading, std::size_t right_drop) {
  // Goes through the writer even when no key is rewritten, since it reads from two blocks and
  // either leaf may hold external strings.
  return LeafWriter::build(ConcatSource{RangeSource{left, 0, left.size(), left_leading, left_drop},
                                        RangeSource{right, 0, right.size(), right_leading, right_drop}});
}

std::vector<SharedBytes> Leaf::keys() const {
  std::vector<SharedBytes> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(key_shared(i));
  return out;
}

std::vector<SharedBytes> Leaf::values() const {
  std::vector<SharedBytes> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(value_shared(i));
  return out;
}

void Leaf::prefetch_keys() const noexcept {
  // A block shorter than the limit is asked for only up to its end.
  prefetch_bytes(block_.data(), std::min(block_.size(), kPrefetchBytes));
}

// Compares string by string, because a block holds only the index of an external string and equal
// blocks would not prove equal bytes.
bool operator==(const Leaf& a, const Leaf& b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto same = [](ByteSpan x, ByteSpan y) {
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!same(a.key(i), b.key(i)) || !same(a.value(i), b.value(i))) return false;
  }
  return true;
}

}  // namespace vorl
