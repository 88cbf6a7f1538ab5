#pragma once
// SharedBytes: the engine's immutable byte string for keys, values, bounds and tree names.
//
// Up to 22 bytes live inside the 24-byte record; 23 bytes or more live in a
// reference-counted heap block that every copy shares. A heap string may also be a slice:
// a run of bytes inside a block that holds other strings too (the keys and values of one
// tree node, say), which then lives as long as its longest-lived slice. The form is a
// storage detail: equality, order and the debug text depend on the bytes only.
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace vorl {

class SharedBytes {
 public:
  static constexpr std::size_t kInlineCapacity = 22;

  // The empty string (inline).
  SharedBytes() noexcept;
  // Copies `bytes`: inline up to 22 bytes, a new heap block above.
  explicit SharedBytes(std::span<const std::uint8_t> bytes);
  explicit SharedBytes(std::string_view text);

  // Always a new heap block with count 1, whatever the length.
  static SharedBytes from_slice_shared(std::span<const std::uint8_t> bytes);
  // `size` bytes, unspecified until written through unique_data(): a value its producer
  // writes in place (read from a socket, say), so it is never copied after. A heap block is
  // not cleared, so its pages cost memory only as they are written.
  static SharedBytes with_size(std::size_t size);
  // `len` bytes of this string from `offset` on (fatal past the end): inline up to 22
  // bytes, else a slice that shares this string's block and copies nothing.
  SharedBytes slice(std::size_t offset, std::size_t len) const;
  // prefix then suffix, under the form rule.
  static SharedBytes join(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> suffix);
  // (leading ++ stored) with its first n bytes dropped, under the form rule; n past the end gives "".
  static SharedBytes rebuild_key_with_prefix(std::span<const std::uint8_t> leading, const SharedBytes& stored,
                                             std::size_t n);

  // Copies, moves, drops and reads are inline: scans and gets make several per key, and
  // the out-of-line forms cost a call each on top of the block's cache miss.
  SharedBytes(const SharedBytes& other) noexcept {
    std::memcpy(repr_, other.repr_, sizeof(repr_));
    retain();
  }
  SharedBytes(SharedBytes&& other) noexcept {
    std::memcpy(repr_, other.repr_, sizeof(repr_));
    std::memset(other.repr_, 0, sizeof(other.repr_));
  }
  SharedBytes& operator=(const SharedBytes& other) noexcept {
    if (this != &other) {
      other.retain();
      release();
      std::memcpy(repr_, other.repr_, sizeof(repr_));
    }
    return *this;
  }
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(repr_, other.repr_, sizeof(repr_));
      std::memset(other.repr_, 0, sizeof(other.repr_));
    }
    return *this;
  }
  ~SharedBytes() { release(); }

  const std::uint8_t* data() const noexcept { return is_inline() ? repr_ : heap_data(); }
  std::size_t size() const noexcept {
    if (is_inline()) return repr_[kTagIndex];
    std::uint64_t len = 0;
    std::memcpy(&len, repr_ + 16, kLenBytes);
    return static_cast<std::size_t>(len);
  }
  bool empty() const noexcept { return size() == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data(), size()}; }
  std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(data()), size()};
  }
  std::string to_string() const { return std::string(as_string_view()); }

  // The bytes for writing, while this handle is the string's only one (an inline string, or
  // a heap block whose count is 1); null once it is shared.
  std::uint8_t* unique_data() noexcept {
    if (is_inline()) return repr_;
    return block()->refs.load(std::memory_order_acquire) == 1 ? const_cast<std::uint8_t*>(heap_data()) : nullptr;
  }

  bool is_inline() const noexcept { return repr_[kTagIndex] != kSharedTag; }
  // Asks for the cache line that a copy or a drop writes (a heap string's count; for a
  // slice that is not the line of its bytes). Only a hint.
  void prefetch_count() const noexcept {
    if (!is_inline()) __builtin_prefetch(block(), 1);
  }
  // Reference count of the heap block; 0 for an inline string. For tests and assertions.
  std::uint64_t use_count() const noexcept;

  // Bytewise unsigned order; on a common prefix the shorter sorts first.
  friend std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) noexcept;
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept;

  // "[104, 105]"
  std::string debug() const;

 private:
  // The heap form: the count, then the bytes.
  struct Block {
    std::atomic<std::uint64_t> refs;
    std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this) + sizeof(Block); }
  };
  static constexpr std::size_t kTagIndex = 23;
  static constexpr std::uint8_t kSharedTag = 0xFF;
  // A heap string's length takes the seven bytes before the tag.
  static constexpr std::size_t kLenBytes = 7;
  // A count this high can only come from a leak of copies; stop before it could wrap.
  static constexpr std::uint64_t kMaxRefs = std::uint64_t{1} << 62;

  Block* block() const noexcept {
    Block* b;
    std::memcpy(&b, repr_, sizeof(b));
    return b;
  }
  const std::uint8_t* heap_data() const noexcept {
    const std::uint8_t* p;
    std::memcpy(&p, repr_ + 8, sizeof(p));
    return p;
  }
  // The heap form over `b`: `len` bytes at `bytes`, which lie inside b. Takes no reference.
  static SharedBytes heap_form(Block* b, const std::uint8_t* bytes, std::size_t len) noexcept;
  void retain() const noexcept {
    if (is_inline()) return;
    // Relaxed suffices: a new copy is made from an existing one, which keeps the block alive.
    if (block()->refs.fetch_add(1, std::memory_order_relaxed) >= kMaxRefs) too_many_refs();
  }
  void release() noexcept {
    if (is_inline()) return;
    // acq_rel: the last releaser must see every other holder's reads completed before it frees.
    if (block()->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_block(block());
    std::memset(repr_, 0, sizeof(repr_));
  }
  // A heap block of `len` bytes, count 1, its bytes unwritten.
  static SharedBytes new_block(std::size_t len);
  [[noreturn]] static void too_many_refs() noexcept;
  static void free_block(Block* b) noexcept;

  // Inline: bytes in [0, 22), length in [23]. Heap: Block* in [0, 8), the first byte in
  // [8, 16) (the block's first byte, or a later one for a slice), length in [16, 23), tag
  // in [23].
  alignas(8) std::uint8_t repr_[24];
};

// Bytewise order of raw byte spans, the same order as SharedBytes.
std::strong_ordering compare_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// "[0, 10, 255]" for any byte span.
std::string bytes_debug(std::span<const std::uint8_t> bytes);

}  // namespace vorl
