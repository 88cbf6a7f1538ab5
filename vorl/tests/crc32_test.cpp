#include "platform/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "hex_bytes.h"

namespace vorl {
namespace {

using vorl::testing::bytes_of;

TEST(Crc32, KnownValuesAndContinuation) {
  EXPECT_EQ(crc32(bytes_of("")), 0u);
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);  // the IEEE check value
  EXPECT_EQ(crc32_update(crc32(bytes_of("1234")), bytes_of("56789")), 0xCBF43926u);
}

// The folded form (long runs) must give the table-driven value for every length around
// its block sizes, at unaligned starts and from any running value, and continuing a CRC
// at any cut must give the CRC of the whole.
TEST(Crc32, FoldedRunsAgreeWithTheTableForm) {
  std::mt19937_64 rng(20);
  std::vector<std::uint8_t> data(70'000);
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(rng());
  const std::span<const std::uint8_t> all(data);

  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {1023u, 1024u, 1025u, 4096u + 15u, 65'536u, 69'990u}) lengths.push_back(n);
  for (std::size_t len : lengths) {
    for (std::size_t offset : {0u, 1u, 7u, 9u}) {
      for (std::uint32_t seed : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        auto bytes = all.subspan(offset, len);
        ASSERT_EQ(crc32_update(seed, bytes), crc32_detail::crc32_update_portable(seed, bytes))
            << "length " << len << " offset " << offset << " seed " << seed;
      }
    }
  }
  const std::uint32_t whole = crc32(all);
  for (std::size_t cut : {0u, 1u, 63u, 64u, 65u, 1000u, 69'999u, 70'000u}) {
    EXPECT_EQ(crc32_update(crc32(all.first(cut)), all.subspan(cut)), whole) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace vorl
