#pragma once
// The admin router: the JSON API under "/api/v1", the console pages, the style sheet.
//
//   POST     /api/v1/auth        api::authn_handler        (state: the auth service)
//   POST     /api/v1/policy      api::add_policy_handler   (state: the auth service)
//   GET,HEAD /                   console::root_page        (state: the auth service)
//   GET,HEAD /topic              console::topic_page       (state: the whole AdminState)
//   GET,HEAD /static/output.css  static_dir::output_css    (no state)
#include "admin/admin_state.h"
#include "admin/router.h"

namespace tallowbrine::admin {

Router admin_router(AdminState state);

}  // namespace tallowbrine::admin
