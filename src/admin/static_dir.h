#pragma once
// The console's style sheet, built into the program: GET "/output.css", to be nested under
// "/static". No state, no authentication, the same bytes for every request.
#include <string_view>

#include "admin/router.h"
#include "http/http_types.h"

namespace tallowbrine::admin::static_dir {

// The sheet: a reset of browser defaults and the utility classes the console markup uses.
std::string_view style_sheet();

// 200, content type "text/css", the sheet.
http::HttpResponse output_css();

Router router();

}  // namespace tallowbrine::admin::static_dir
