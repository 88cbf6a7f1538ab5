#pragma once
// GET "/": the caller's credentials (user name, token, whether the cookie is being set).
#include "admin/admin_auth.h"
#include "admin/console/cookie_auth_extractor.h"
#include "http/http_types.h"
#include "runtime/runtime.h"

namespace tallowbrine::admin::console {

// The whole page text for `caller`.
std::string render_home_page(const CookieAuthExtractor& caller);

// 200 with the page and no content type (plus the cookie when it came through the header),
// or the console rejection.
runtime::Task<http::HttpResponse> root_page(AdminAuthPtr auth, http::HttpRequest& request);

}  // namespace tallowbrine::admin::console
