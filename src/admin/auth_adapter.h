#pragma once
// The admin interface's road to the process's access control: AdminAuth over AuthService.
#include "admin/admin_auth.h"
#include "runtime/runtime.h"
#include "shared_state.h"

namespace tallowbrine::admin {

// The process's authorisation service behind the AdminAuth interface. When the service
// cannot be built, the reason goes to standard error and the result is empty.
runtime::Task<AdminAuthPtr> obtain_admin_auth(const SharedState& state);

}  // namespace tallowbrine::admin
