#pragma once
// Authentication of console requests: the "jwt" cookie, or the Authorization header with
// Basic credentials or a Bearer token; the header, when present, wins and is the only one
// tried. Any failure is the console rejection: 401, `www-authenticate: Basic
// realm="Restricted Area"`, body "Unauthorized", no content type, so that a browser asks
// its user for a name and password.
#include <string>
#include <variant>

#include "admin/admin_auth.h"
#include "http/http_types.h"
#include "runtime/runtime.h"

namespace tallowbrine::admin::console {

inline constexpr std::string_view kLogTarget = "tallowbrine::admin::console::cookie_auth_extractor";

struct BasicHeader {
  std::string user;
  std::string password;
};
struct BearerHeader {
  std::string bearer_token;
};
using HeaderCredentials = std::variant<BasicHeader, BearerHeader>;

struct CookieAuthExtractor {
  std::string username;  // the validated token's subject
  std::string jwt;       // the validated token
  bool needs_cookie = false;  // the token came through the Authorization header

  static http::HttpResponse reject();
  // Reads the head only; the body is never touched.
  static runtime::Task<std::variant<CookieAuthExtractor, http::HttpResponse>> from_request_parts(
      const http::HttpRequest& request, AdminAuthPtr auth);
  static runtime::Task<std::variant<CookieAuthExtractor, http::HttpResponse>> from_header_credentials(
      HeaderCredentials credentials, http::HttpResponse rejection, AdminAuthPtr auth);
  static runtime::Task<std::variant<CookieAuthExtractor, http::HttpResponse>> from_cookie_token(
      std::string token, http::HttpResponse rejection, AdminAuthPtr auth);
};

// The first "jwt" piece of the first Cookie field, its value unchanged. Outer: whether the
// field's bytes are acceptable at all (tab or 0x20-0x7E); inner: the token, if any.
std::optional<std::optional<std::string>> cookie_token(const http::HttpRequest& request);

// When the token came through the header, hands it to the browser as the "jwt" cookie:
// `jwt=<token>; Path=/; HttpOnly; SameSite=Strict`, replacing any set-cookie already there.
// Scripts cannot read it and other sites cannot send it; no Secure, as the admin server
// speaks plain HTTP.
http::HttpResponse set_token_cookie(const CookieAuthExtractor& caller, http::HttpResponse response);

}  // namespace tallowbrine::admin::console
