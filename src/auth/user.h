#pragma once
// User identities and their policy subject texts.
//
// The subject text is the vocabulary of every stored policy key, so it is fixed byte for
// byte. The kind matters beyond the text: the authorisation check allows `Admin` everything.
#include <string>
#include <string_view>

#include "result/expected.h"

namespace tallowbrine {

class User {
 public:
  enum class Kind { Admin, Anonymous, Named };

  static User admin() { return User(Kind::Admin, {}); }
  static User anonymous() { return User(Kind::Anonymous, {}); }
  // Takes the name as is; `user_text` refuses a name that `user_from_text` would refuse.
  static User named(std::string name) { return User(Kind::Named, std::move(name)); }

  Kind kind() const noexcept { return kind_; }
  // The user name of a `Named` user; empty for the other kinds.
  const std::string& name() const noexcept { return name_; }

  bool operator==(const User&) const = default;

 private:
  User(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

inline constexpr std::string_view kAdminUserText = "admin";
inline constexpr std::string_view kAnonymousUserText = "anon";

// "admin" and "anon" (byte for byte) give the built-in users; any other text is a `Named`
// user, unchanged, unless it is empty ("User cannot be empty") or contains ':' or '/'
// ("User cannot contain forbidden patterns").
Expected<User, std::string> user_from_text(std::string_view text);

// "admin", "anon" or the name; for a `Named` user with an invalid name, the failure text
// that `user_from_text` would give.
Expected<std::string, std::string> user_text(const User& user);

}  // namespace tallowbrine
