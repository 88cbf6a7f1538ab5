/*
 * Checks the conversion between a user's text and a User in both directions. One table drives
 * user_from_text and feeds each accepted user back through user_text, which must return the
 * original text. A separate test gives user_text invalid names directly.
 */
#include "auth/user.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowbrine {
namespace {

struct UserCase {
  std::string text;
  User::Kind kind;  // meaningful when error is empty
  std::string error;
};

// The two reserved words match exactly, with no case folding or trimming, so "ADMIN" and "admin "
// are ordinary names. A ':' or '/' at any position is refused, while spaces, tabs, quotes and
// non-ASCII bytes pass.
const UserCase kUserCases[] = {
    {"admin", User::Kind::Admin, ""},
    {"anon", User::Kind::Anonymous, ""},
    {"ADMIN", User::Kind::Named, ""},
    {"Anon", User::Kind::Named, ""},
    {"admin ", User::Kind::Named, ""},
    {" anon", User::Kind::Named, ""},
    {"alice", User::Kind::Named, ""},
    {"a b\tc\"\\", User::Kind::Named, ""},
    {"\xc3\xa9l\xc3\xa8ve", User::Kind::Named, ""},
    {"", User::Kind::Named, "User cannot be empty"},
    {":", User::Kind::Named, "User cannot contain forbidden patterns"},
    {"/", User::Kind::Named, "User cannot contain forbidden patterns"},
    {"a:b", User::Kind::Named, "User cannot contain forbidden patterns"},
    {"alice/", User::Kind::Named, "User cannot contain forbidden patterns"},
    {"topic:default-namespace:x", User::Kind::Named, "User cannot contain forbidden patterns"},
};

TEST(User, FromTextAndBackToText) {
  for (const auto& c : kUserCases) {
    SCOPED_TRACE(c.text);
    auto user = user_from_text(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(user.ok());
      EXPECT_EQ(user.error(), c.error);
      // A refused text yields no User, so the kind and round-trip checks below do not apply.
      continue;
    }
    ASSERT_TRUE(user.ok()) << user.error();
    EXPECT_EQ(user->kind(), c.kind);
    if (c.kind == User::Kind::Named) {
      EXPECT_EQ(user->name(), c.text);
    }
    auto text = user_text(*user);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.text);
  }
}

// User::named accepts any string, so an invalid name can reach user_text, which must report the
// same errors as user_from_text.
TEST(User, TextOfInvalidNamedUserIsTheSameFailure) {
  auto empty = user_text(User::named(""));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "User cannot be empty");
  auto colon = user_text(User::named("x:y"));
  ASSERT_FALSE(colon.ok());
  EXPECT_EQ(colon.error(), "User cannot contain forbidden patterns");
  EXPECT_EQ(*user_text(User::admin()), "admin");
  EXPECT_EQ(*user_text(User::anonymous()), "anon");
}

}  // namespace
}  // namespace tallowbrine
