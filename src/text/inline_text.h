#pragma once
// Texts built for every request without an allocation: InlineText holds a text of a size set
// before it is written, in the object up to N bytes and on the heap beyond (it is neither
// copied nor moved, so views of its bytes stay valid as long as it lives); TextCursor writes
// the pieces of one.
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tallowbrine {

template <std::size_t N>
class InlineText {
 public:
  InlineText() = default;
  InlineText(const InlineText&) = delete;
  InlineText& operator=(const InlineText&) = delete;

  // Makes the text `size` bytes long, its bytes unset, and hands them out to be written.
  std::span<char> resize(std::size_t size) {
    size_ = size;
    if (size > N) spilled_.resize(size);
    return {data(), size};
  }
  char* data() noexcept { return size_ > N ? spilled_.data() : inline_.data(); }
  std::string_view view() const noexcept { return {size_ > N ? spilled_.data() : inline_.data(), size_}; }

 private:
  std::size_t size_ = 0;
  std::array<char, N> inline_;
  std::string spilled_;
};

// Writes texts one after another into bytes sized for them beforehand.
class TextCursor {
 public:
  explicit TextCursor(std::span<char> out) noexcept : at_(out.data()) {}
  void put(std::string_view text) noexcept { at_ = std::copy(text.begin(), text.end(), at_); }
  void put(char byte) noexcept { *at_++ = byte; }

 private:
  char* at_;
};

}  // namespace tallowbrine
