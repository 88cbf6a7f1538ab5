#include <gtest/gtest.h>

#include <string>

#include "keys/helpers.h"

namespace tallowbrine::keys {
namespace {

const CredentialRecord kRecord{"0b1f7a9e-3c1d-4e2f-9a8b-7c6d5e4f3a2b",
                               "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx"};

TEST(Credentials, KeyIsPrefixAndName) {
  EXPECT_EQ(credentials_key("admin"), "$creds/admin");
  EXPECT_EQ(credentials_key("admin").size(), 12u);
  EXPECT_EQ(credentials_key(""), "$creds/");
}

TEST(Credentials, RecordIs81BytesAndRoundTrips) {
  ASSERT_EQ(kRecord.salt.size(), 36u);
  ASSERT_EQ(kRecord.password_hash.size(), 43u);
  const std::string bytes = kRecord.encode();
  EXPECT_EQ(bytes, "\x24" + kRecord.salt + "\x2B" + kRecord.password_hash);
  EXPECT_EQ(bytes.size(), 81u);
  auto decoded = decode_credentials(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, kRecord);
}

TEST(Credentials, LongTextsRoundTrip) {
  const CredentialRecord record{std::string(255, 'a'), std::string(70000, 'b')};
  const std::string bytes = record.encode();
  EXPECT_EQ(bytes.substr(0, 3), "\xFF\x06\xFF");
  auto decoded = decode_credentials(bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, record);
}

TEST(Credentials, MalformedValuesFail) {
  const std::string good = kRecord.encode();
  std::string not_utf8 = good;
  not_utf8[5] = '\xC3';
  std::string bad_hash_utf8 = good;
  bad_hash_utf8[80] = '\x80';
  const std::string cases[] = {
      good + "x",
      good.substr(0, good.size() - 1),
      not_utf8,
      bad_hash_utf8,
      "",
      std::string("\xFF\x07\x01\x00", 4) + "a" + "\x01" + "b",
      std::string("\xFF\x08", 2),
      std::string("\x00\x00", 2) + "x",
  };
  for (const auto& bytes : cases) {
    auto decoded = decode_credentials(bytes);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), "failed to deserialise policy");
  }
  // Every cut of a good value fails; only the whole value decodes.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(decode_credentials(good.substr(0, cut)).ok()) << cut;
  }
  EXPECT_TRUE(decode_credentials(std::string("\x00\x00", 2)).ok());
}

}  // namespace
}  // namespace tallowbrine::keys
