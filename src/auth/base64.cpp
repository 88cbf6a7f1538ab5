/*
 * Converts between raw bytes and base64 text in the standard and URL-safe alphabets, with or
 * without padding. The public functions only pick an alphabet and a padding mode; one shared
 * encoder and one shared decoder do the work in 24-bit groups, three bytes to four symbols.
 * Decoding checks length, padding and symbols before it builds any output, then refuses leftover
 * bits that are not zero. Empty input gives empty output both ways.
 */
#include "auth/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tallowbrine::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Cannot clash with a real entry, because symbol values run from 0 to 63.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 symbols, which is exact with
  // padding and slightly too much without.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char matters where char is signed: a byte such as 0xFF would
  // otherwise widen to a negative number and spoil the other bytes of the group.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" packs to 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    out += alphabet[group >> 6 & 63];
    out += alphabet[group & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits need two symbols, the second carrying four zero bits at its end: "M" gives "TQ",
    // or "TQ==" with padding.
    std::uint32_t group = byte(i) << 16;
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // Sixteen bits need three symbols, the last ending in two zero bits: "Ma" gives "TWE", or
    // "TWE=" with padding.
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    out += alphabet[group >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Expected<std::string, std::string> invalid_symbol(std::string_view text, std::size_t offset) {
  // The symbol is reported as its byte number, so a '*' at index 2 reads "Invalid symbol 42,
  // offset 2."
  return unexpected(
      fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[offset]), offset));
}

Expected<std::string, std::string> decode(std::string_view text, const DecodeTable& table, bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return unexpected("Invalid input length.");
    // At most two "=" and only at the very end; any other "=" is an invalid symbol below.
    std::size_t pads = 0;
    while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pads;
    }
    if (data_len > 0 && text[data_len - 1] == '=') return unexpected("Invalid padding");
  }
  // The whole text is checked first, so value() below never returns the 0xFF marker into a group.
  for (std::size_t i = 0; i < data_len; ++i) {
    if (table[static_cast<unsigned char>(text[i])] == kNotInAlphabet) return invalid_symbol(text, i);
  }
  std::size_t rest = data_len % 4;
  // A single leftover symbol holds six bits, too few for a byte.
  if (rest == 1) return unexpected("Invalid input length.");

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  auto value = [&](std::size_t k) { return static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[k])]); };
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    std::uint32_t group = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
    out += static_cast<char>(group >> 16 & 0xFF);
    out += static_cast<char>(group >> 8 & 0xFF);
    out += static_cast<char>(group & 0xFF);
  }
  if (rest == 2) {
    // The two symbols sit at the top of the 24 bits, so the one byte is in bits 16 to 23 and
    // everything below must be zero. "TQ" gives 0x4D0000 and decodes to "M"; "TR" gives 0x4D1000
    // and is refused at offset 1.
    std::uint32_t group = value(i) << 18 | value(i + 1) << 12;
    // A non-canonical text (unused bits set) is refused so each byte string has one text.
    if ((group & 0xFFFF) != 0) {
      return unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                      static_cast<unsigned char>(text[i + 1]), i + 1));
    }
    out += static_cast<char>(group >> 16 & 0xFF);
  } else if (rest == 3) {
    std::uint32_t group = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6;
    // Three symbols carry 18 bits for two bytes, so the last symbol's two lowest bits, found here
    // in the low byte, must be zero.
    if ((group & 0xFF) != 0) {
      return unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                      static_cast<unsigned char>(text[i + 2]), i + 2));
    }
    out += static_cast<char>(group >> 16 & 0xFF);
    out += static_cast<char>(group >> 8 & 0xFF);
  }
  if (padded && (4 - rest) % 4 != text.size() - data_len) return unexpected("Invalid padding");
  return out;
}

}  // namespace

std::string encode_standard(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string encode_standard_unpadded(std::string_view bytes) { return encode(bytes, kStandard, false); }
std::string encode_url_unpadded(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

Expected<std::string, std::string> decode_standard(std::string_view text) { return decode(text, kStandardTable, true); }
// Without padding, '=' is just a byte outside the alphabet, so "TQ==" fails here as an invalid
// symbol at offset 2.
Expected<std::string, std::string> decode_standard_unpadded(std::string_view text) {
  return decode(text, kStandardTable, false);
}
Expected<std::string, std::string> decode_url_unpadded(std::string_view text) {
  return decode(text, kUrlSafeTable, false);
}

}  // namespace tallowbrine::base64
