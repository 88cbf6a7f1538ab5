#include "admin/api/v1.h"

#include "admin/api/authn.h"
#include "admin/api/authz.h"
#include "admin/json_body.h"

namespace tallowbrine::admin::api::v1 {

// The lambdas are plain functions returning the handler's task, so the task owns its copy
// of the state rather than reading a lambda capture after the lambda is gone.
Router router(AdminAuthPtr auth) {
  Router routes;
  routes.post("/auth", [auth](http::HttpRequest& request) { return authn_handler(auth, request); });
  routes.post(
      "/policy", [auth](http::HttpRequest& request) { return add_policy_handler(auth, request); }, kJsonBodyLimit);
  return routes;
}

}  // namespace tallowbrine::admin::api::v1
