#include "auth/user.h"

namespace tallowbrine {
namespace {

// The name rules of `Named` users; the failure text, or empty when the name is valid.
std::string_view name_fault(std::string_view name) {
  if (name.empty()) return "User cannot be empty";
  // ':' separates the parts of object texts and '/' those of storage keys.
  if (name.find_first_of(":/") != std::string_view::npos) return "User cannot contain forbidden patterns";
  return {};
}

}  // namespace

Expected<User, std::string> user_from_text(std::string_view text) {
  if (text == kAdminUserText) return User::admin();
  if (text == kAnonymousUserText) return User::anonymous();
  if (auto fault = name_fault(text); !fault.empty()) return unexpected(std::string(fault));
  return User::named(std::string(text));
}

Expected<std::string, std::string> user_text(const User& user) {
  switch (user.kind()) {
    case User::Kind::Admin: return std::string(kAdminUserText);
    case User::Kind::Anonymous: return std::string(kAnonymousUserText);
    case User::Kind::Named: break;
  }
  if (auto fault = name_fault(user.name()); !fault.empty()) return unexpected(std::string(fault));
  return user.name();
}

}  // namespace tallowbrine
