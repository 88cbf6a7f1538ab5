/*
 * Turns texts, lengths and integers into the stored byte layout and reads texts back.
 * CompactWriter appends to one string: lengths go through length_column, which puts short ones in
 * byte_column and long ones in integer_column, and that hands width-1 values back to byte_column.
 * CompactReader moves a position forward over borrowed bytes, which must outlive it. The layout
 * names no fields, so reads must follow the order of the writes.
 */
#include "keys/compact_layout.h"

#include <algorithm>
#include <array>
#include <vector>

#include "text/utf8.h"

namespace tallowbrine::keys {
namespace {

// A higher class packs more values per byte, so callers compare classes with > to find the denser
// form. The result also indexes the two tables below.
int packing_class(std::uint8_t bound) {
  if (bound >= 16) return 0;
  if (bound >= 6) return 1;
  if (bound >= 4) return 2;
  if (bound == 3) return 3;
  if (bound == 2) return 4;
  return 5;
}

// Per class: values per byte, and the base of each digit (class 5 packs bits).
constexpr std::array<int, 6> kValuesPerByte{1, 2, 3, 4, 5, 8};
// Each base raised to its values per byte is at most 256 (6^3 = 216, 3^5 = 243), so a packed group
// fits one byte.
constexpr std::array<int, 6> kDigitBase{256, 16, 6, 4, 3, 2};

// Each value minus `subtract` must be below the base of `cls`, or digits run into each other.
// Values 1, 2, 3 in class 3 give 1 + 2*4 + 3*16 = 57.
void pack(std::string& out, std::span<const std::uint8_t> values, int cls, std::uint8_t subtract) {
  const std::size_t per_byte = kValuesPerByte[cls];
  const unsigned base = kDigitBase[cls];
  for (std::size_t start = 0; start < values.size(); start += per_byte) {
    unsigned byte = 0;
    unsigned scale = 1;
    for (std::size_t k = start; k < std::min(start + per_byte, values.size()); ++k) {
      byte += static_cast<unsigned>(values[k] - subtract) * scale;
      scale *= base;
    }
    out += static_cast<char>(byte);
  }
}

int width_of(std::uint64_t bound) {
  if (bound < (1ULL << 8)) return 1;
  if (bound < (1ULL << 16)) return 2;
  if (bound < (1ULL << 32)) return 4;
  return 8;
}

// Integer-column headers by width: plain values and values above a minimum.
std::uint8_t plain_header(int width) { return width == 8 ? 0 : width == 4 ? 2 : width == 2 ? 4 : 6; }
// Width 8 needs no case: the offset form is taken only when its width is below the plain one.
std::uint8_t offset_header(int width) { return width == 4 ? 1 : width == 2 ? 3 : 5; }

constexpr std::uint8_t kLongLength = 255;

}  // namespace

void CompactWriter::fixed(std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out_ += static_cast<char>(value >> (8 * i) & 0xFF);
}

void CompactWriter::byte_column(std::span<const std::uint8_t> values) {
  if (values.size() < 3) {
    for (auto v : values) out_ += static_cast<char>(v);
    return;
  }
  auto [min_it, max_it] = std::minmax_element(values.begin(), values.end());
  const std::uint8_t min = *min_it;
  const std::uint8_t max = *max_it;
  const int plain = packing_class(max);
  const int offset = packing_class(static_cast<std::uint8_t>(max - min));
  // Values 100 to 105 have plain class 0 but offset class 2, so they become header 3, minimum 100,
  // then the packed bytes 78 and 207.
  if (values.size() >= 6 && offset > plain) {
    out_ += static_cast<char>(2 * offset - 1);
    out_ += static_cast<char>(min);
    pack(out_, values, offset, min);
  } else {
    out_ += static_cast<char>(2 * plain);
    pack(out_, values, plain, 0);
  }
}

void CompactWriter::integer_column(std::span<const std::uint64_t> values) {
  if (values.empty()) return;
  auto head = values.first(std::min<std::size_t>(values.size(), 16));
  auto [head_min, head_max] = std::minmax_element(head.begin(), head.end());
  // A shortcut: such a spread makes both widths 8, so the general path below would write the same
  // bytes.
  if (*head_max - *head_min >= (1ULL << 32)) {
    out_ += static_cast<char>(plain_header(8));
    for (auto v : values) fixed(v, 8);
    return;
  }
  auto [min_it, max_it] = std::minmax_element(values.begin(), values.end());
  const std::uint64_t min = *min_it;
  const std::uint64_t max = *max_it;
  const int w = width_of(max);
  const int v = width_of(max - min);
  const bool offset_form = values.size() >= 6 && v < w;
  const int width = offset_form ? v : w;
  const std::uint64_t subtract = offset_form ? min : 0;
  if (offset_form) {
    out_ += static_cast<char>(offset_header(v));
    fixed(min, 8);
  } else {
    out_ += static_cast<char>(plain_header(w));
  }
  if (width == 1) {
    std::vector<std::uint8_t> small;
    small.reserve(values.size());
    for (auto value : values) small.push_back(static_cast<std::uint8_t>(value - subtract));
    byte_column(small);
  } else {
    for (auto value : values) fixed(value - subtract, width);
  }
}

void CompactWriter::length_column(std::span<const std::uint64_t> lengths) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> long_lengths;
  bytes.reserve(lengths.size());
  for (auto length : lengths) {
    // 255 itself must go to the long list, because that byte marks a length held there. Lengths 3
    // and 300 give 03 FF, then 04 2C 01.
    if (length >= kLongLength) {
      bytes.push_back(kLongLength);
      long_lengths.push_back(length);
    } else {
      bytes.push_back(static_cast<std::uint8_t>(length));
    }
  }
  byte_column(bytes);
  integer_column(long_lengths);
}

void CompactWriter::text(std::string_view text) {
  const std::uint64_t length = text.size();
  length_column(std::span(&length, 1));
  out_ += text;
}

void CompactWriter::text_list(std::span<const std::string_view> texts) {
  const std::uint64_t count = texts.size();
  length_column(std::span(&count, 1));
  std::vector<std::uint64_t> lengths;
  lengths.reserve(texts.size());
  for (auto t : texts) lengths.push_back(t.size());
  length_column(lengths);
  for (auto t : texts) out_ += t;
}

std::optional<std::uint64_t> CompactReader::fixed(int width) {
  // The position never passes the end, so the subtraction cannot wrap. On failure the position
  // stays where it was.
  if (in_.size() - pos_ < static_cast<std::size_t>(width)) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_ + i])) << (8 * i);
  }
  pos_ += width;
  return value;
}

std::optional<std::uint64_t> CompactReader::length() {
  auto first = fixed(1);
  if (!first || *first < kLongLength) return first;
  auto header = fixed(1);
  // This bound also keeps the index into kWidth within its seven entries.
  if (!header || *header >= 7) return std::nullopt;
  // Even headers hold the value plainly in the width; odd ones a minimum and an offset.
  static constexpr std::array<int, 7> kWidth{8, 4, 4, 2, 2, 1, 1};
  std::uint64_t minimum = 0;
  if (*header % 2 == 1) {
    auto min = fixed(8);
    if (!min) return std::nullopt;
    minimum = *min;
  }
  auto value = fixed(kWidth[*header]);
  // A sum past 64 bits would wrap to a small, plausible length, so it is refused.
  if (!value || *value > UINT64_MAX - minimum) return std::nullopt;
  return minimum + *value;
}

std::optional<std::string> CompactReader::text() {
  auto len = length();
  // Checked before substr, which would silently shorten a text that runs past the end.
  if (!len || *len > in_.size() - pos_) return std::nullopt;
  std::string_view bytes = in_.substr(pos_, *len);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  pos_ += *len;
  return std::string(bytes);
}

}  // namespace tallowbrine::keys
