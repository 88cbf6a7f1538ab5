#include "platform/crc32.h"

#include <gtest/gtest.h>

#include <string_view>

#include "hex_bytes.h"

namespace vorl {
namespace {

using vorl::testing::bytes_of;

TEST(Crc32, KnownValuesAndContinuation) {
  EXPECT_EQ(crc32(bytes_of("")), 0u);
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);  // the IEEE check value
  EXPECT_EQ(crc32_update(crc32(bytes_of("1234")), bytes_of("56789")), 0xCBF43926u);
}

}  // namespace
}  // namespace vorl
