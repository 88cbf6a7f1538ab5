/*
 * Byte strings are kept in a fixed-size record: a short value lies in the record itself, a longer
 * one in a counted heap block that several records may share. The tag byte tells the two forms
 * apart, holding either the inline length or kSharedTag. A new block starts with a count of one,
 * and slicing adds a reference instead of copying when the result is still long. Order and
 * equality go by the bytes alone, whichever form holds them.
 */
#include "vorl/shared_bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/fatal_texts.h"
#include "platform/key_compare.h"
#include "vorl/fatal.h"

namespace vorl {

// The count has to fill exactly the eight header bytes that block_size adds.
static_assert(sizeof(std::atomic<std::uint64_t>) == 8);

namespace {

// The longest common length compared in place rather than by memcmp.
constexpr std::size_t kShortCompare = 32;

std::size_t block_size(std::size_t len) {
  constexpr std::size_t kHeader = 8;
  // The length must fit the seven bytes the record keeps for it.
  if (len >= (std::size_t{1} << 56)) fatal(fatal_texts::kByteStringTooLarge);
  // Header plus payload, rounded up to a multiple of eight: 30 bytes need 38 and get 40. The limit
  // above also keeps this sum from overflowing.
  return (kHeader + len + 7) & ~std::size_t{7};
}

}  // namespace

SharedBytes::SharedBytes() noexcept { std::memset(repr_, 0, sizeof(repr_)); }

SharedBytes::SharedBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kInlineCapacity) {
    std::memset(repr_, 0, sizeof(repr_));
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(repr_, bytes.data(), bytes.size());
    repr_[kTagIndex] = static_cast<std::uint8_t>(bytes.size());
  } else {
    SharedBytes shared = from_slice_shared(bytes);
    std::memcpy(repr_, shared.repr_, sizeof(repr_));
    // The reference has moved into this record. Zeroing the temporary turns it into an empty
    // inline value, so its destructor does not give that reference up.
    std::memset(shared.repr_, 0, sizeof(shared.repr_));
  }
}

SharedBytes::SharedBytes(std::string_view text)
    : SharedBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

SharedBytes SharedBytes::from_slice_shared(std::span<const std::uint8_t> bytes) {
  SharedBytes out = new_block(bytes.size());
  if (!bytes.empty()) std::memcpy(out.block()->bytes(), bytes.data(), bytes.size());
  return out;
}

// Only the count is constructed; the payload stays uninitialized until the caller fills it.
SharedBytes SharedBytes::new_block(std::size_t len) {
  std::size_t size = block_size(len);
  void* raw = ::operator new (size, std::align_val_t{8}, std::nothrow);
  if (raw == nullptr) fatal(fatal_texts::kFailedAllocateArc);
  auto* b = static_cast<Block*>(raw);
  new (&b->refs) std::atomic<std::uint64_t>(1);
  return heap_form(b, b->bytes(), len);
}

// Leaves the count alone: the caller must already own the reference that the new record takes
// over, as new_block and slice do.
SharedBytes SharedBytes::heap_form(Block* b, const std::uint8_t* bytes, std::size_t len) noexcept {
  SharedBytes out;
  const std::uint64_t stored_len = len;
  std::memcpy(out.repr_, &b, sizeof(b));
  std::memcpy(out.repr_ + 8, &bytes, sizeof(bytes));
  std::memcpy(out.repr_ + 16, &stored_len, kLenBytes);
  out.repr_[kTagIndex] = kSharedTag;
  return out;
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t len) const {
  const std::size_t n = size();
  // Subtracting avoids the overflow that offset + len could hit. With n = 10 and offset = 4, a len
  // of 6 passes and 7 is fatal.
  if (offset > n || len > n - offset) fatal(fmt::format(fatal_texts::kSliceOutOfRange, len, offset, n));
  if (len <= kInlineCapacity || is_inline()) return SharedBytes(bytes().subspan(offset, len));
  // Counted before the second record exists. A small slice keeps the whole block alive, not just
  // its own range.
  retain();
  return heap_form(block(), heap_data() + offset, len);
}

SharedBytes SharedBytes::with_size(std::size_t size) {
  if (size > kInlineCapacity) return new_block(size);
  SharedBytes out;
  out.repr_[kTagIndex] = static_cast<std::uint8_t>(size);
  return out;
}

SharedBytes SharedBytes::join(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> suffix) {
  std::size_t total = prefix.size() + suffix.size();
  if (total <= kInlineCapacity) {
    // Straight into the record: a scan joins one key per step.
    SharedBytes out;
    if (!prefix.empty()) std::memcpy(out.repr_, prefix.data(), prefix.size());
    if (!suffix.empty()) std::memcpy(out.repr_ + prefix.size(), suffix.data(), suffix.size());
    out.repr_[kTagIndex] = static_cast<std::uint8_t>(total);
    return out;
  }
  std::string joined;
  joined.reserve(total);
  joined.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  joined.append(reinterpret_cast<const char*>(suffix.data()), suffix.size());
  return from_slice_shared(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(joined.data()), total));
}

// Drops the first n bytes of leading followed by stored. With "abc" and "def", n = 1 gives
// "bcdef", n = 4 skips one stored byte and gives "ef", and n = 6 or more gives an empty value.
SharedBytes SharedBytes::rebuild_key_with_prefix(std::span<const std::uint8_t> leading, const SharedBytes& stored,
                                                 std::size_t n) {
  std::span<const std::uint8_t> rest = stored.bytes();
  if (n >= leading.size()) {
    std::size_t skip = n - leading.size();
    if (skip >= rest.size()) return SharedBytes();
    return SharedBytes(rest.subspan(skip));
  }
  return join(leading.subspan(n), rest);
}

void SharedBytes::too_many_refs() noexcept { std::abort(); }

// For the last owner only. The alignment passed to delete must match the one new_block allocated
// with.
void SharedBytes::free_block(Block* b) noexcept {
  b->refs.~atomic();
  ::operator delete (static_cast<void*>(b), std::align_val_t{8});
}

// Zero means inline, with no block to count. The relaxed load is a snapshot that other threads may
// outdate at once.
std::uint64_t SharedBytes::use_count() const noexcept {
  return is_inline() ? 0 : block()->refs.load(std::memory_order_relaxed);
}

std::strong_ordering compare_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  std::size_t common = std::min(a.size(), b.size());
  // Keys and bounds are mostly short: compared in place, without the call into memcmp.
  if (common <= kShortCompare) {
    const int c = compare_key_bytes(a.data(), a.size(), b.data(), b.size());
    return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
  {
    int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // The common bytes are equal, so the shorter run sorts first.
  return a.size() <=> b.size();
}

std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) noexcept {
  return compare_bytes(a.bytes(), b.bytes());
}

bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string bytes_debug(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

std::string SharedBytes::debug() const { return bytes_debug(bytes()); }

}  // namespace vorl
