#pragma once
// The console's routes, to be nested under "/": GET "/" and GET "/topic".
#include "admin/admin_state.h"
#include "admin/router.h"

namespace tallowbrine::admin::console {

Router router(AdminState state);

}  // namespace tallowbrine::admin::console
