/*
 * Assembles the admin router from three nested ones, giving the API only the auth service and the
 * console the whole state.
 */
#include "admin/admin.h"

#include "admin/api/v1.h"
#include "admin/console/console.h"
#include "admin/static_dir.h"

namespace tallowbrine::admin {

Router admin_router(AdminState state) {
  Router router;
  router.nest("/api/v1", api::v1::router(state.auth_service));
  router.nest("/", console::router(state));
  router.nest("/static", static_dir::router());
  return router;
}

}  // namespace tallowbrine::admin
