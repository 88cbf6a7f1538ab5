/*
 * Parses the Authorization header for the API's two schemes. Both extractors first go through
 * authorization_value, which settles absence and unacceptable bytes, then match the scheme and cut
 * out what follows it. Each returns either its own copy of the credentials or a finished 400
 * response.
 */
#include "admin/extractors.h"

#include "admin/responses.h"
#include "auth/base64.h"
#include "text/utf8.h"

namespace tallowbrine::admin {

namespace {

constexpr std::string_view kMissing = "`Authorization` header is missing";
constexpr std::string_view kInvalidCharacters = "`Authorization` header contains invalid characters";
constexpr std::string_view kNotBasic = "`Authorization` header must be for basic authentication";
constexpr std::string_view kNotDecoded = "`Authorization` header could not be decoded";
constexpr std::string_view kNotBearer = "`Authorization` header must be a bearer token";

http::HttpResponse reject(std::string_view text) { return plain_text(400, std::string(text)); }

// The value of the first Authorization field, or the answer to its absence or bytes.
std::variant<std::string_view, http::HttpResponse> authorization_value(const http::HttpRequest& request) {
  std::optional<std::string_view> value = request.headers.find("authorization");
  if (!value) return reject(kMissing);
  if (!is_visible_text(*value)) return reject(kInvalidCharacters);
  // The view points into the request's headers, so it is good only while the request lives; the
  // extractors copy what they return.
  return *value;
}

}  // namespace

std::variant<BasicCredentials, http::HttpResponse> basic_credentials(const http::HttpRequest& request) {
  auto header = authorization_value(request);
  if (auto* answer = std::get_if<http::HttpResponse>(&header)) return std::move(*answer);
  std::string_view value = std::get<std::string_view>(header);
  std::size_t space = value.find(' ');
  // The scheme is matched exactly, case included, and a bare "Basic" without a space fails here
  // too.
  if (space == std::string_view::npos || value.substr(0, space) != "Basic") return reject(kNotBasic);
  auto decoded = base64::decode_standard(value.substr(space + 1));
  if (!decoded.ok() || !is_valid_utf8(decoded.value())) return reject(kNotDecoded);
  std::string_view text = decoded.value();
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return BasicCredentials{std::string(text), std::nullopt};
  // Later colons stay in the password: "ann:a:b" gives "ann" and "a:b". "ann:" gives an empty
  // password, unlike "ann", which gives none.
  return BasicCredentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::variant<std::string, http::HttpResponse> bearer_token(const http::HttpRequest& request) {
  auto header = authorization_value(request);
  if (auto* answer = std::get_if<http::HttpResponse>(&header)) return std::move(*answer);
  std::string_view value = std::get<std::string_view>(header);
  if (value == "Bearer") return std::string();
  std::size_t space = value.find(' ');
  if (space == std::string_view::npos || value.substr(0, space) != "Bearer") return reject(kNotBearer);
  // Only one space is taken off, so a second one would become the token's first character.
  return std::string(value.substr(space + 1));
}

}  // namespace tallowbrine::admin
