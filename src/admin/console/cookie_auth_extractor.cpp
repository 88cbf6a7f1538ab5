/*
 * Identifies the caller of a console page from an Authorization header or, without one, from the
 * "jwt" cookie. Both roads end in validate_token, and its subject becomes the caller's identity.
 * Failures share one 401 answer, built at the start and handed down to the step that may need it.
 * A caller who came by header is marked as needing a cookie, which set_token_cookie later adds to
 * the page's response.
 */
#include "admin/console/cookie_auth_extractor.h"

#include <vector>

#include "admin/responses.h"
#include "auth/base64.h"
#include "logging.h"
#include "text/utf8.h"

namespace tallowbrine::admin::console {

namespace {

using Outcome = std::variant<CookieAuthExtractor, http::HttpResponse>;

// A fixed set of characters, independent of the locale and well defined for negative char values,
// unlike std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Keeps empty parts and returns at least one: "a::b" split at ':' gives "a", "" and "b". The parts
// are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The credentials of an Authorization value, none when it is refused.
std::optional<HeaderCredentials> parse_authorization(std::string_view value) {
  std::vector<std::string_view> parts = split(value, ' ');
  // Exactly one space is accepted: "Basic  abc" with two spaces splits into three parts and is
  // refused.
  if (parts.size() != 2) return std::nullopt;
  // The scheme word only: the credential part never reaches the log.
  TB_TRACE(kLogTarget, "Authorization parts: {}", parts[0]);
  // The scheme is compared with case, so "bearer" is refused. The token is taken unchecked here
  // and validated later.
  if (parts[0] == "Bearer") return BearerHeader{std::string(parts[1])};
  if (parts[0] != "Basic") return std::nullopt;
  auto decoded = base64::decode_standard(parts[1]);
  if (!decoded.ok() || !is_valid_utf8(decoded.value())) return std::nullopt;
  std::vector<std::string_view> pair = split(decoded.value(), ':');
  if (pair.size() != 2) return std::nullopt;
  // Copies are needed because the parts point into the decoded buffer, which ends with this
  // function.
  return BasicHeader{std::string(pair[0]), std::string(pair[1])};
}

}  // namespace

http::HttpResponse CookieAuthExtractor::reject() {
  http::HttpResponse rejection;
  rejection.status = 401;
  // This challenge is what makes a browser prompt for a user name and password.
  rejection.headers.emplace_back("www-authenticate", "Basic realm=\"Restricted Area\"");
  rejection.body = "Unauthorized";
  return rejection;
}

// The two optionals mean different things: an empty outer one is a header that cannot be read, an
// empty inner one is a request without a "jwt" cookie. The caller refuses the first at once but
// may still use an Authorization header for the second.
std::optional<std::optional<std::string>> cookie_token(const http::HttpRequest& request) {
  std::optional<std::string_view> field = request.headers.find("cookie");
  if (!field) return std::optional<std::string>();
  if (!is_visible_text(*field)) return std::nullopt;
  for (std::string_view piece : split(*field, ';')) {
    piece = trim(piece);
    if (piece.empty()) continue;
    std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = trim(piece.substr(0, equals));
    if (name.empty()) continue;
    // The first match wins, so "a=1; jwt=x; jwt=y" gives "x". Cutting at the first '=' keeps any
    // later ones in the value, and "jwt=" gives an empty token, not an absent one.
    if (name == "jwt") return std::optional<std::string>(std::string(trim(piece.substr(equals + 1))));
  }
  return std::optional<std::string>();
}

runtime::Task<Outcome> CookieAuthExtractor::from_request_parts(const http::HttpRequest& request, AdminAuthPtr auth) {
  TB_TRACE(kLogTarget, "CookieAuthExtractor::from_request_parts");
  http::HttpResponse rejection = reject();
  std::optional<std::optional<std::string>> cookie = cookie_token(request);
  // Comes before the Authorization header is looked at, so an unreadable cookie header refuses
  // even a caller with good credentials.
  if (!cookie) co_return rejection;
  std::optional<HeaderCredentials> credentials;
  // The header takes precedence over the cookie, and one that is present but unusable ends in
  // refusal with no fallback to the cookie.
  if (std::optional<std::string_view> authorization = request.headers.find("authorization")) {
    if (!is_visible_text(*authorization)) co_return rejection;
    credentials = parse_authorization(*authorization);
    if (!credentials) co_return rejection;
  }
  // Named tasks rather than temporaries inside co_await: g++ 12 mis-destroys those.
  if (credentials) {
    auto checking = from_header_credentials(std::move(*credentials), std::move(rejection), std::move(auth));
    co_return co_await std::move(checking);
  }
  if (*cookie) {
    auto checking = from_cookie_token(std::move(**cookie), std::move(rejection), std::move(auth));
    co_return co_await std::move(checking);
  }
  co_return rejection;
}

// Basic credentials are first exchanged for a new token, while a Bearer token is used as it came;
// from there both are validated in the same way.
runtime::Task<Outcome> CookieAuthExtractor::from_header_credentials(HeaderCredentials credentials,
                                                                    http::HttpResponse rejection, AdminAuthPtr auth) {
  std::string token;
  if (auto* basic = std::get_if<BasicHeader>(&credentials)) {
    auto login = auth->authenticate(std::move(basic->user), std::move(basic->password));
    Expected<std::string, std::string> issued = co_await std::move(login);
    if (!issued) {
      TB_ERROR(kLogTarget, "Failed to get jwt: {}", issued.error());
      co_return rejection;
    }
    token = std::move(issued.value());
  } else {
    token = std::move(std::get<BearerHeader>(credentials).bearer_token);
  }
  // Passed as a copy, because the token is still needed for the result below.
  auto validation = auth->validate_token(token);
  Expected<std::string, std::string> subject = co_await std::move(validation);
  if (!subject) {
    TB_ERROR(kLogTarget, "Failed to validate jwt: {}", subject.error());
    co_return rejection;
  }
  // The true sets needs_cookie, so that the browser can present the token by itself on its next
  // request.
  co_return CookieAuthExtractor{std::move(subject.value()), std::move(token), true};
}

runtime::Task<Outcome> CookieAuthExtractor::from_cookie_token(std::string token, http::HttpResponse rejection,
                                                              AdminAuthPtr auth) {
  auto validation = auth->validate_token(token);
  Expected<std::string, std::string> subject = co_await std::move(validation);
  // Unlike the header road, a refused cookie writes no error line here.
  if (!subject) co_return rejection;
  co_return CookieAuthExtractor{std::move(subject.value()), std::move(token), false};
}

http::HttpResponse set_token_cookie(const CookieAuthExtractor& caller, http::HttpResponse response) {
  // A caller identified by cookie already holds the token, so the response goes back unchanged.
  if (!caller.needs_cookie) return response;
  // With no Max-Age or Expires this is a session cookie. HttpOnly hides it from page scripts, and
  // SameSite=Strict keeps browsers from sending it on requests started by other sites.
  set_header(response, "set-cookie", "jwt=" + caller.jwt + "; Path=/; HttpOnly; SameSite=Strict");
  return response;
}

}  // namespace tallowbrine::admin::console
