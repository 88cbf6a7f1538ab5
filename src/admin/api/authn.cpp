/*
 * Trades Basic credentials for a token: the header is parsed first, a rejection from that step is
 * returned as it stands, and only then is the auth service asked to log the user in.
 */
#include "admin/api/authn.h"

#include "admin/api/api_message.h"
#include "admin/extractors.h"
#include "admin/responses.h"

namespace tallowbrine::admin::api {

runtime::Task<http::HttpResponse> authn_handler(AdminAuthPtr auth, http::HttpRequest& request) {
  auto extracted = basic_credentials(request);
  if (auto* rejection = std::get_if<http::HttpResponse>(&extracted)) co_return std::move(*rejection);
  BasicCredentials credentials = std::get<BasicCredentials>(std::move(extracted));
  // Tests for an absent password, not an empty one: an empty password goes on to authenticate().
  if (!credentials.password) co_return ApiMessage::into_response(401, "No password provided");
  // Named tasks rather than temporaries inside co_await: g++ 12 mis-destroys those.
  auto login = auth->authenticate(std::move(credentials.user), std::move(*credentials.password));
  Expected<std::string, std::string> token = co_await std::move(login);
  if (!token) co_return ApiMessage::into_response(401, "Invalid username or password: " + token.error());
  co_return json_answer(200, json_object_of("token", token.value()));
}

}  // namespace tallowbrine::admin::api
