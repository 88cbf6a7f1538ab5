#pragma once
// The JSON API's routes, to be nested under "/api/v1": POST "/auth" and POST "/policy".
#include "admin/admin_auth.h"
#include "admin/router.h"

namespace tallowbrine::admin::api::v1 {

Router router(AdminAuthPtr auth);

}  // namespace tallowbrine::admin::api::v1
