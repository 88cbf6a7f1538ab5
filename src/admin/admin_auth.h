#pragma once
// What the admin interface asks of access control. Handlers see this interface rather than
// the service itself so that they can be tested against a double; the server's own
// implementation forwards every call to the process's AuthService (auth_adapter.h).
#include <memory>
#include <string>

#include "auth/object.h"
#include "auth/user.h"
#include "result/expected.h"
#include "runtime/runtime.h"

namespace tallowbrine::admin {

class AdminAuth {
 public:
  virtual ~AdminAuth() = default;

  // A newly issued token for `user` (taken as it came, not checked as a user text), or the
  // failure text: "User not found", "Invalid password", "Failed to get in vorl", ...
  virtual runtime::Task<Expected<std::string, std::string>> authenticate(std::string user,
                                                                         std::string password) const = 0;
  // The token's subject, or "Invalid JWT"; a refused token also leaves its "JWT error: "
  // line on standard output.
  virtual runtime::Task<Expected<std::string, std::string>> validate_token(std::string token) const = 0;
  // Whether `user` may perform `action` on `object`; an error text when the check fails.
  virtual runtime::Task<Expected<bool, std::string>> authorize(User user, Object object, Action action) const = 0;
  // Grants `subject` the right, provided `actor` holds it; the grant's failure text otherwise.
  virtual runtime::Task<Expected<void, std::string>> add_policy(User actor, User subject, Object object,
                                                                Action action) const = 0;
};

// Copies of the handle share one implementation; copying takes no lock.
using AdminAuthPtr = std::shared_ptr<const AdminAuth>;

}  // namespace tallowbrine::admin
