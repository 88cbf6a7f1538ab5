#pragma once
// SharedBytes: the engine's immutable byte string for keys, values, bounds and tree names.
//
// Up to 22 bytes live inside the 24-byte record; 23 bytes or more live once in a
// reference-counted heap block that every copy shares. The form is a storage detail:
// equality, order and the debug text depend on the bytes only.
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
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
  // prefix then suffix, under the form rule.
  static SharedBytes join(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> suffix);
  // (leading ++ stored) with its first n bytes dropped, under the form rule; n past the end gives "".
  static SharedBytes rebuild_key_with_prefix(std::span<const std::uint8_t> leading, const SharedBytes& stored,
                                             std::size_t n);

  SharedBytes(const SharedBytes& other) noexcept;
  SharedBytes(SharedBytes&& other) noexcept;
  SharedBytes& operator=(const SharedBytes& other) noexcept;
  SharedBytes& operator=(SharedBytes&& other) noexcept;
  ~SharedBytes();

  const std::uint8_t* data() const noexcept;
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data(), size()}; }
  std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(data()), size()};
  }
  std::string to_string() const { return std::string(as_string_view()); }

  bool is_inline() const noexcept { return repr_[kTagIndex] != kSharedTag; }
  // Reference count of the heap block; 0 for an inline string. For tests and assertions.
  std::uint64_t use_count() const noexcept;

  // Bytewise unsigned order; on a common prefix the shorter sorts first.
  friend std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) noexcept;
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept;

  // "[104, 105]"
  std::string debug() const;

 private:
  struct Block;
  static constexpr std::size_t kTagIndex = 23;
  static constexpr std::uint8_t kSharedTag = 0xFF;

  Block* block() const noexcept;
  void release() noexcept;
  void retain() const noexcept;

  // Inline: bytes in [0, 22), length in [23]. Shared: Block* in [0, 8), length in [8, 16), tag in [23].
  alignas(8) std::uint8_t repr_[24];
};

// Bytewise order of raw byte spans, the same order as SharedBytes.
std::strong_ordering compare_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// "[0, 10, 255]" for any byte span.
std::string bytes_debug(std::span<const std::uint8_t> bytes);

}  // namespace vorl
