/*
 * Pins the byte layout of packed columns of small numbers, wider integers and lengths, and of the
 * text fields and policy values built from them. Most cases compare the writer's output as hex
 * with a fixed string, because a round trip alone would not notice a change that makes stored
 * bytes unreadable. The reader is also given valid forms the writer does not choose for that
 * length, and damaged input that it must refuse.
 */
#include "keys/compact_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "keys/authz_policy.h"

namespace tallowbrine::keys {
namespace {

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: where char is signed, a byte above 0x7F would give a negative index
  // into the digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

struct ByteColumnCase {
  std::vector<std::uint8_t> values;
  std::string bytes;
};

// One or two values are written bare; from three on a header byte leads. It is twice the class for
// plain values and one less for the offset form, where the smallest value follows the header. {4,
// 9, 4} gives 02, then 4 + 16 * 9 = 148 = 94, then the leftover 04. {100, 110, ...} gives 01, the
// base 64, then 0 + 16 * 10 = A0 three times.
const ByteColumnCase kByteColumns[] = {
    {{}, ""},
    {{7}, "07"},
    {{200, 3}, "C8 03"},
    {{4, 9, 4}, "02 94 04"},              // class 1: a + 16b
    {{5, 30, 4}, "00 05 1E 04"},           // class 0: plain bytes
    {{5, 4, 0}, "04 1D"},                  // class 2: a + 6b + 36c
    {{1, 2, 3}, "06 39"},                  // class 3: a + 4b + 16c
    {{2, 0, 1}, "08 0B"},                  // class 4: a + 3b + 9c
    {{0, 1, 1, 0, 1, 0, 0, 1, 1}, "0A 96 01"},  // class 5: bits, 8 per byte
    {{200, 201, 200}, "00 C8 C9 C8"},          // fewer than 6: never the offset form
    {{200, 201, 200, 201, 200, 201}, "09 C8 2A"},
    {{10, 11, 10, 11, 10, 11}, "09 0A 2A"},
    {{100, 110, 100, 110, 100, 110}, "01 64 A0 A0 A0"},  // offset class 1
    {{0, 1, 0, 1, 0, 1}, "0A 2A"},  // offset class equals plain class: plain form
    {{255, 255, 255}, "00 FF FF FF"},
};

TEST(CompactLayout, ByteColumns) {
  for (const auto& c : kByteColumns) {
    CompactWriter writer;
    writer.byte_column(c.values);
    EXPECT_EQ(hex(writer.bytes()), c.bytes);
  }
}

struct IntegerColumnCase {
  std::vector<std::uint64_t> values;
  std::string bytes;
};

// Numbers are little-endian. Plain headers 00, 02, 04 and 06 mean widths of 8, 4, 2 and 1 bytes;
// 01, 03 and 05 mean an 8-byte base with offsets of 4, 2 and 1. One-byte offsets form a byte
// column themselves: 1000 to 1005 become 0 to 5, packed as 04, then 0 + 6 + 72 = 4E and 3 + 24 +
// 180 = CF. Five such values stay plain.
const IntegerColumnCase kIntegerColumns[] = {
    {{}, ""},
    {{300}, "04 2C 01"},
    {{255}, "06 FF"},
    {{70000}, "02 70 11 01 00"},
    {{1ULL << 32}, "00 00 00 00 00 01 00 00 00"},
    {{0, (1ULL << 32) - 1}, "02 00 00 00 00 FF FF FF FF"},
    {{0, 1ULL << 32}, "00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00"},
    {{1, 2, 3}, "06 06 39"},  // width 1: a byte column
    {{1000, 1001, 1002, 1003, 1004}, "04 E8 03 E9 03 EA 03 EB 03 EC 03"},
    {{1000, 1001, 1002, 1003, 1004, 1005}, "05 E8 03 00 00 00 00 00 00 04 4E CF"},
    {{70000, 70001, 70002, 70003, 70004, 70300},
     "03 70 11 01 00 00 00 00 00 00 00 01 00 02 00 03 00 04 00 2C 01"},
    {{1ULL << 40, (1ULL << 40) + 1, 1ULL << 40, 1ULL << 40, 1ULL << 40, (1ULL << 40) + 70000},
     "01 00 00 00 00 00 01 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70 11 01 00"},
};

TEST(CompactLayout, IntegerColumns) {
  for (const auto& c : kIntegerColumns) {
    CompactWriter writer;
    writer.integer_column(c.values);
    EXPECT_EQ(hex(writer.bytes()), c.bytes);
  }
}

TEST(CompactLayout, LengthColumnPutsLongLengthsAfterTheBytes) {
  // FF in the byte column means the length follows later, so 255 itself must move out along with
  // 300. Both then form one integer column, 04 2C 01 FF 00.
  const std::vector<std::uint64_t> lengths{3, 300, 255, 4};
  CompactWriter writer;
  writer.length_column(lengths);
  EXPECT_EQ(hex(writer.bytes()), "00 03 FF FF 04 04 2C 01 FF 00");
}

struct TextLengthCase {
  std::size_t length;
  std::string prefix;
};

const TextLengthCase kTextLengths[] = {
    {0, "00"},
    {254, "FE"},
    {255, "FF 06 FF"},
    {256, "FF 04 00 01"},
    {65535, "FF 04 FF FF"},
    {65536, "FF 02 00 00 01 00"},
};

TEST(CompactLayout, TextFieldsRoundTrip) {
  for (const auto& c : kTextLengths) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'x');
    CompactWriter writer;
    writer.text(text);
    const std::string& bytes = writer.bytes();
    // Each byte takes two digits and a space except the last, so "FF 06 FF" is 8 characters and 8
    // / 3 + 1 = 3 bytes.
    const std::size_t header = c.prefix.size() / 3 + 1;
    EXPECT_EQ(hex(bytes.substr(0, header)), c.prefix);
    EXPECT_EQ(bytes.size(), header + c.length);

    CompactReader reader(bytes);
    auto read = reader.text();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, text);
    EXPECT_TRUE(reader.at_end());
  }
}

TEST(CompactLayout, ReaderAcceptsEveryOneValueHeader) {
  // Length 3 in each of the seven integer-column forms, then "abc".
  const std::string forms[] = {
      std::string("\xFF\x00\x03\x00\x00\x00\x00\x00\x00\x00", 10),
      std::string("\xFF\x02\x03\x00\x00\x00", 6),
      std::string("\xFF\x04\x03\x00", 4),
      std::string("\xFF\x06\x03", 3),
      std::string("\xFF\x01\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00", 14),
      std::string("\xFF\x03\x02\x00\x00\x00\x00\x00\x00\x00\x01\x00", 12),
      std::string("\xFF\x05\x03\x00\x00\x00\x00\x00\x00\x00\x00", 11),
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(hex(form));
    const std::string bytes = form + "abc";
    CompactReader reader(bytes);
    auto text = reader.text();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "abc");
    EXPECT_TRUE(reader.at_end());
  }
  // In turn: two unknown headers, a marker with nothing after it, a two-byte length cut to one,
  // and a length of 4 with three bytes left.
  for (const auto& bad : {std::string("\xFF\x07\x03", 3), std::string("\xFF\xFF\x03", 3),
                          std::string("\xFF", 1), std::string("\xFF\x04\x03", 3), std::string("\x04xyz", 4)}) {
    SCOPED_TRACE(hex(bad));
    CompactReader reader(bad);
    EXPECT_FALSE(reader.text().has_value());
  }
}

TEST(CompactLayout, PolicyRuleValues) {
  // The lengths 4, 9 and 4 make the column 02 94 04 worked out above. The texts are added with +
  // because "\x04" directly followed by "anon" in one literal would take the 'a' as a further hex
  // digit.
  EXPECT_EQ(policy_rule_value("anon", "topic-any", "read"),
            std::string("\x03\x02\x94\x04", 4) + "anon" + "topic-any" + "read");
  const std::string object = "topic:default-namespace:abcdef";
  ASSERT_EQ(object.size(), 30u);
  EXPECT_EQ(policy_rule_value("alice", object, "read"),
            std::string("\x03\x00\x05\x1E\x04", 5) + "alice" + object + "read");
  // A long subject moves its length after the byte column.
  const std::string subject(300, 's');
  EXPECT_EQ(policy_rule_value(subject, "topic-any", "list"),
            std::string("\x03\x00\xFF\x09\x04\x04\x2C\x01", 8) + subject + "topic-any" + "list");
}

}  // namespace
}  // namespace tallowbrine::keys
