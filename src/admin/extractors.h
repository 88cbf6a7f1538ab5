#pragma once
// The credential extractors of the JSON API: they take the Authorization header apart
// before a handler runs and answer a malformed one themselves (status 400, plain text).
// The console reads the same header by rules of its own (console/cookie_auth_extractor.h).
#include <optional>
#include <string>
#include <variant>

#include "http/http_types.h"

namespace tallowbrine::admin {

struct BasicCredentials {
  std::string user;
  // None when the decoded text has no ':'.
  std::optional<std::string> password;
};

// The first Authorization field: "Basic " + canonical standard Base64 of UTF-8 text, split
// at its first ':'. Or the 400 answer: "`Authorization` header is missing", "... contains
// invalid characters", "... must be for basic authentication", "... could not be decoded".
std::variant<BasicCredentials, http::HttpResponse> basic_credentials(const http::HttpRequest& request);

// The first Authorization field: "Bearer" then a space and the token (possibly empty), or
// exactly "Bearer" (an empty token). Or the 400 answer: missing, invalid characters, or
// "`Authorization` header must be a bearer token". The token itself is not examined.
std::variant<std::string, http::HttpResponse> bearer_token(const http::HttpRequest& request);

}  // namespace tallowbrine::admin
