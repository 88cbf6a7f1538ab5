#pragma once
// The compact binary layout of stored access-control values (credential records, policy
// rule values). These bytes reach the database: a database written by one build must be
// readable by another, so the layout below is exact.
//
// A value is its record's fields one after the other, with no header, tag, count or padding
// around them. Multi-byte integers are little-endian.
//
// Byte column (n values 0..255):
//   n < 3: the n bytes.
//   else:  class(m) = 0 for m >= 16, 1 for 6..15, 2 for 4..5, 3 for 3, 4 for 2, 5 for 0..1;
//          plain = class(max), offset = class(max - min).
//          n >= 6 and offset > plain: header 2*offset-1, min, (values - min) packed by offset.
//          otherwise:                 header 2*plain, values packed by plain.
//   Packing, first value in the lowest digit; the last byte's missing values count as 0:
//          class 0: 1 per byte (a)          class 3: 4 per byte (a + 4b + 16c + 64d)
//          class 1: 2 per byte (a + 16b)    class 4: 5 per byte (a + 3b + 9c + 27d + 81e)
//          class 2: 3 per byte (a+6b+36c)   class 5: 8 per byte (bit i = value i)
//
// Integer column (m u64 values):
//   m = 0: nothing.
//   max - min of the first 16 values >= 2^32: header 0, every value as 8 bytes.
//   else width(x) = 1 (< 2^8), 2 (< 2^16), 4 (< 2^32), 8; w = width(max), v = width(max - min).
//          m >= 6 and v < w: header 1 (v = 4), 3 (v = 2), 5 (v = 1), min as 8 bytes,
//                            then (values - min) in width v.
//          otherwise:        header 0 (w = 8), 2 (w = 4), 4 (w = 2), 6 (w = 1), values in w.
//   Width-1 values are written as a byte column.
//
// Length column (n lengths): a byte column of min(length, 255), then the integer column of the
//   lengths that are 255 or more, in order. One length L: L (L <= 254); 255 6 L (L = 255);
//   255 4 + 2 bytes; 255 2 + 4 bytes; 255 0 + 8 bytes.
//
// Text field:          length column of its length, then its bytes.
// List-of-texts field: length column of the list length, length column of the text lengths,
//                      then all text bytes one after the other.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallowbrine::keys {

class CompactWriter {
 public:
  void byte_column(std::span<const std::uint8_t> values);
  void integer_column(std::span<const std::uint64_t> values);
  void length_column(std::span<const std::uint64_t> lengths);
  void text(std::string_view text);
  void text_list(std::span<const std::string_view> texts);

  const std::string& bytes() const& noexcept { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void fixed(std::uint64_t value, int width);
  std::string out_;
};

// Reads the fields that the system reads back: one-value length columns and texts.
class CompactReader {
 public:
  explicit CompactReader(std::string_view bytes) : in_(bytes) {}

  // None when the value ends early or the integer-column header is 7 or more.
  std::optional<std::uint64_t> length();
  // None when the value ends early or the text is not valid UTF-8.
  std::optional<std::string> text();

  bool at_end() const noexcept { return pos_ == in_.size(); }

 private:
  std::optional<std::uint64_t> fixed(int width);
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace tallowbrine::keys
