/*
 * Answers the console's home page by authenticating the request, rendering the caller's own
 * credentials and passing the page through the token cookie step. A failed authentication ends the
 * handler early with the extractor's response unchanged.
 */
#include "admin/console/root.h"

#include "admin/console/page_frame.h"

namespace tallowbrine::admin::console {

std::string render_home_page(const CookieAuthExtractor& caller) {
  std::string content = "<h2>Credentials</h2>\r\n";
  // The user name and the token both go through html_escape because render_page inserts the
  // content as it stands.
  content += "<p>Username: " + html_escape(caller.username) + "</p>\r\n";
  content += "<p>JWT: " + html_escape(caller.jwt) + "</p>\r\n";
  content += caller.needs_cookie ? "<p>Needs cookie set: true</p>\r\n" : "<p>Needs cookie set: false</p>\r\n";
  return render_page(content);
}

runtime::Task<http::HttpResponse> root_page(AdminAuthPtr auth, http::HttpRequest& request) {
  // A named task rather than a temporary inside co_await: g++ 12 mis-destroys those.
  auto authenticating = CookieAuthExtractor::from_request_parts(request, std::move(auth));
  auto caller = co_await std::move(authenticating);
  if (auto* rejection = std::get_if<http::HttpResponse>(&caller)) co_return std::move(*rejection);
  const auto& extractor = std::get<CookieAuthExtractor>(caller);
  http::HttpResponse page;
  page.body = render_home_page(extractor);
  co_return set_token_cookie(extractor, std::move(page));
}

}  // namespace tallowbrine::admin::console
