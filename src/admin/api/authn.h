#pragma once
// POST /api/v1/auth: Basic credentials in, a signed access token out.
//   200 {"token":"..."}                                   credentials accepted
//   401 {"message":"No password provided"}                decoded credentials without ':'
//   401 {"message":"Invalid username or password: " + e}  authentication refused with e
//   400 plain text                                        a malformed header (extractors.h)
// The body is never read. No WWW-Authenticate header: this is an API, not a browser page.
#include "admin/admin_auth.h"
#include "http/http_types.h"
#include "runtime/runtime.h"

namespace tallowbrine::admin::api {

runtime::Task<http::HttpResponse> authn_handler(AdminAuthPtr auth, http::HttpRequest& request);

}  // namespace tallowbrine::admin::api
