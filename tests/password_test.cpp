#include "auth/password.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowbrine {
namespace {

// Each Argon2 hash takes 19 MiB and a noticeable fraction of a second: keep them few.
// Expected tags come from the reference argon2 command-line tool with -id -t 2 -k 19456 -p 1
// -l 32 -v 13, given the salt text as its salt.
struct Vector {
  std::string password;
  std::string salt;
  std::string hash;
};

const Vector kVectors[] = {
    {"password", "0b1f7a9e-3c1d-4e2f-9a8b-7c6d5e4f3a2b", "Zs0Y3+uxra4VF1U7Dv1pmNo5Cw5jUOoFCFwCUg6OyKk"},
    {"hunter2", "0b1f7a9e-3c1d-4e2f-9a8b-7c6d5e4f3a2b", "pTep+MUJ88T84yqCRebxJHfOaq1YIg+iqNzTS/3ZoKE"},
    {"password", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "L48YNQVHz4uskbxhn75riI7Ksbjj8uBpDf1/5dZZqi0"},
    {"password", "saltsaltsalt", "83NhH4a54XrGQTfUWbmBlx7cfoFGhD1nGBk7kNt4L44"},
};

TEST(Password, MatchesReferenceArgon2id) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.password + " / " + v.salt);
    auto hash = hash_password(v.password, v.salt);
    ASSERT_TRUE(hash.ok()) << hash.error();
    EXPECT_EQ(hash->size(), 43u);
    EXPECT_EQ(*hash, v.hash);
  }
}

TEST(Password, SameInputsSameHashAndEmptyPasswordHashes) {
  const std::string salt = new_salt();
  auto first = hash_password("", salt);
  auto second = hash_password("", salt);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->size(), 43u);
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(password_hash_matches(*first, *second));
}

TEST(Password, SaltRules) {
  struct Case {
    std::size_t salt_bytes;
    std::string error;
  };
  const Case cases[] = {
      {0, "Invalid salt"},
      {1, "Invalid salt"},   // "=" padding
      {2, "Invalid salt"},
      {37, "Invalid salt"},  // a UUID text and one more byte
      {49, "Invalid salt"},  // 68 characters
      {51, "Invalid salt"},
      {3, "Failed to hash password"},  // Argon2 wants at least 8 bytes
      {6, "Failed to hash password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.salt_bytes);
    auto hash = hash_password("password", std::string(c.salt_bytes, 'x'));
    ASSERT_FALSE(hash.ok());
    EXPECT_EQ(hash.error(), c.error);
  }
}

TEST(Password, NewSaltIsAVersion4UuidText) {
  const std::string salt = new_salt();
  ASSERT_EQ(salt.size(), 36u);
  for (std::size_t i = 0; i < salt.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(salt[i], '-');
    } else {
      EXPECT_TRUE((salt[i] >= '0' && salt[i] <= '9') || (salt[i] >= 'a' && salt[i] <= 'f')) << salt;
    }
  }
  EXPECT_EQ(salt[14], '4');
  EXPECT_NE(std::string("89ab").find(salt[19]), std::string::npos);
  EXPECT_NE(new_salt(), salt);
}

TEST(Password, HashComparison) {
  EXPECT_TRUE(password_hash_matches("abc", "abc"));
  EXPECT_FALSE(password_hash_matches("abc", "abd"));
  EXPECT_FALSE(password_hash_matches("abc", "abcd"));
  EXPECT_FALSE(password_hash_matches("", "a"));
  EXPECT_TRUE(password_hash_matches("", ""));
}

}  // namespace
}  // namespace tallowbrine
