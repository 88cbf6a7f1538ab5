#pragma once
// The admin interface's road to the process's access control: AdminAuth over AuthService.
#include <string>

#include "admin/admin_auth.h"
#include "result/expected.h"
#include "runtime/runtime.h"
#include "shared_state.h"

namespace tallowbrine::admin {

// The process's authorisation service behind the AdminAuth interface, or why it cannot be
// built: "Failed to get the authorisation service: " and the build's failure text.
runtime::Task<Expected<AdminAuthPtr, std::string>> obtain_admin_auth(const SharedState& state);

}  // namespace tallowbrine::admin
