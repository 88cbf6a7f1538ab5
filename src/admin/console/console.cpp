/*
 * Routes the two console pages, capturing just the auth service for the root page but the whole
 * state for the topic page.
 */
#include "admin/console/console.h"

#include "admin/console/root.h"
#include "admin/console/topic.h"

namespace tallowbrine::admin::console {

Router router(AdminState state) {
  Router routes;
  routes.get("/", [auth = state.auth_service](http::HttpRequest& request) { return root_page(auth, request); });
  routes.get("/topic", [state](http::HttpRequest& request) { return topic_page(state, request); });
  return routes;
}

}  // namespace tallowbrine::admin::console
