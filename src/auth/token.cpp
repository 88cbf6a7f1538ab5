/*
 * Issues and checks signed access tokens of three base64url parts joined by dots: header, claims
 * and an HMAC-SHA256 signature over the first two. Checking goes in a fixed order: split, header
 * algorithm, signature, claims, expiry, so claims are parsed only once the signature has matched.
 * The caller passes the key and the current time in, and validate_token reduces every failure to
 * one text after printing the detail.
 */
#include "auth/token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>
#include <chrono>
#include <cstdio>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "auth/base64.h"
#include "auth/constant_time.h"
#include "text/utf8.h"

namespace tallowbrine {
namespace {

namespace json = boost::json;

constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";
constexpr std::string_view kAlgorithm = "HS256";

std::optional<std::string> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  // HMAC takes the key length as an int, so a longer key would be cut or turned negative by the
  // cast below.
  if (key.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  // An empty key still needs a valid pointer.
  const void* key_data = key.empty() ? static_cast<const void*>("") : key.data();
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &mac_len) == nullptr) {
    return std::nullopt;
  }
  // The buffer fits the largest digest OpenSSL has; only the mac_len bytes written, 32 for
  // SHA-256, are returned.
  return std::string(reinterpret_cast<const char*>(mac.data()), mac_len);
}

Unexpected<TokenError> error(TokenError::Kind kind, std::string detail = {}) {
  return unexpected(TokenError{kind, std::move(detail)});
}

// A base64url part as JSON: the bytes must decode, be UTF-8 and parse.
Expected<json::value, TokenError> decode_json_part(std::string_view part) {
  // The first step that fails decides the error kind, so a part that is both badly encoded and bad
  // JSON is reported as Base64.
  auto bytes = base64::decode_url_unpadded(part);
  if (!bytes.ok()) return error(TokenError::Kind::Base64, bytes.error());
  if (!is_valid_utf8(*bytes)) return error(TokenError::Kind::Utf8, "invalid utf-8 sequence");
  boost::system::error_code ec;
  json::value value = json::parse(*bytes, ec);
  if (ec) return error(TokenError::Kind::Json, ec.message());
  return value;
}

// The JSON kind as the claims reader names it; values are never shown.
std::string_view json_kind(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64: return "integer";
    case json::kind::double_: return "floating point";
    case json::kind::string: return "string";
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

// Requires a string "sub" and a non-negative integer "exp", looked at in that order; other members
// are ignored.
Expected<Claims, TokenError> read_claims(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr) {
    return error(TokenError::Kind::Json, fmt::format("invalid type: {}, expected struct Claims", json_kind(value)));
  }
  const json::value* sub = object->if_contains("sub");
  if (sub == nullptr) return error(TokenError::Kind::Json, "missing field `sub`");
  if (!sub->is_string()) {
    return error(TokenError::Kind::Json, fmt::format("invalid type: {}, expected a string", json_kind(*sub)));
  }
  const json::value* exp = object->if_contains("exp");
  if (exp == nullptr) return error(TokenError::Kind::Json, "missing field `exp`");
  std::uint64_t exp_value = 0;
  // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that range, so an
  // ordinary time such as 1700000000 arrives through the second branch. A number written as 1e9 is
  // a double and is refused.
  if (exp->is_uint64()) {
    exp_value = exp->get_uint64();
  } else if (exp->is_int64() && exp->get_int64() >= 0) {
    exp_value = static_cast<std::uint64_t>(exp->get_int64());
  } else if (exp->is_int64()) {
    return error(TokenError::Kind::Json, "invalid value: negative integer, expected u64");
  } else {
    return error(TokenError::Kind::Json, fmt::format("invalid type: {}, expected u64", json_kind(*exp)));
  }
  return Claims{std::string(sub->get_string()), exp_value};
}

std::string_view kind_name(TokenError::Kind kind) {
  switch (kind) {
    case TokenError::Kind::InvalidToken: return "InvalidToken";
    case TokenError::Kind::InvalidAlgorithm: return "InvalidAlgorithm";
    case TokenError::Kind::InvalidSignature: return "InvalidSignature";
    case TokenError::Kind::ExpiredSignature: return "ExpiredSignature";
    case TokenError::Kind::Base64: return "Base64";
    case TokenError::Kind::Json: return "Json";
    case TokenError::Kind::Utf8: return "Utf8";
  }
  return "Unknown";
}

}  // namespace

std::uint64_t unix_time_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Expected<std::string, std::string> issue_token(std::string_view user_name, std::string_view key, std::uint64_t now) {
  // Checked here because serializing does not validate the bytes, and check_token would later
  // refuse claims that are not UTF-8.
  if (!is_valid_utf8(user_name)) return unexpected("Failed to generate token");
  // The doubled braces are fmt's escape for single ones. Serializing adds the quotes around the
  // name and escapes its content, so a quote in a user name cannot end the string and add claims
  // of its own.
  const std::string claims =
      fmt::format(R"({{"sub":{},"exp":{}}})", json::serialize(json::string_view(user_name.data(), user_name.size())),
                  now + kTokenLifetimeSeconds);
  std::string token = base64::encode_url_unpadded(kHeader);
  token += '.';
  token += base64::encode_url_unpadded(claims);
  // Signs the text "header.claims" with its inner dot but without the dot that follows, which is
  // exactly what check_token cuts out as signed_text.
  auto signature = hmac_sha256(key, token);
  if (!signature) return unexpected("Failed to generate token");
  token += '.';
  token += base64::encode_url_unpadded(*signature);
  return token;
}

std::string TokenError::debug() const {
  // The three kinds that carry a detail keep their inner parentheses even when it is empty:
  // "Error(Json())" against "Error(InvalidToken)".
  if (detail.empty() && kind != Kind::Base64 && kind != Kind::Json && kind != Kind::Utf8) {
    return fmt::format("Error({})", kind_name(kind));
  }
  return fmt::format("Error({}({}))", kind_name(kind), detail);
}

Expected<Claims, TokenError> check_token(std::string_view token, std::string_view key, std::uint64_t now) {
  // The split works from the right. In "a.b.c" the last dot is at 3, leaving "a.b" as the signed
  // text and "c" as the signature; the dot at 1 then separates header "a" from claims "b".
  const auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return error(TokenError::Kind::InvalidToken);
  const std::string_view signed_text = token.substr(0, last_dot);
  const std::string_view signature_part = token.substr(last_dot + 1);
  const auto middle_dot = signed_text.rfind('.');
  if (middle_dot == std::string_view::npos) return error(TokenError::Kind::InvalidToken);
  // With more than two dots the header part keeps a "." and fails to decode.
  const std::string_view header_part = signed_text.substr(0, middle_dot);
  const std::string_view claims_part = signed_text.substr(middle_dot + 1);

  // The header is read before its signature is verified, and only "alg" is taken from it, to
  // refuse other algorithms early.
  auto header = decode_json_part(header_part);
  if (!header) return unexpected(std::move(header).error());
  const json::object* header_object = header->if_object();
  if (header_object == nullptr) return error(TokenError::Kind::Json, "invalid type, expected struct Header");
  const json::value* alg = header_object->if_contains("alg");
  if (alg == nullptr) return error(TokenError::Kind::Json, "missing field `alg`");
  if (!alg->is_string()) return error(TokenError::Kind::Json, "invalid type, expected a string");
  // Whatever the header names, only HS256 is accepted: the key is an HMAC key.
  if (alg->get_string() != kAlgorithm) return error(TokenError::Kind::InvalidAlgorithm);

  auto signature = base64::decode_url_unpadded(signature_part);
  if (!signature.ok()) return error(TokenError::Kind::Base64, signature.error());
  auto expected = hmac_sha256(key, signed_text);
  // A MAC that could not be computed counts as a mismatch, so such a token is never accepted.
  if (!expected || !constant_time_equal(*expected, *signature)) return error(TokenError::Kind::InvalidSignature);

  auto claims_json = decode_json_part(claims_part);
  if (!claims_json) return unexpected(std::move(claims_json).error());
  auto claims = read_claims(*claims_json);
  // The first comparison on now keeps the unsigned subtraction from wrapping near zero. The limit
  // itself still passes: if the leeway were 60 and now 1000, an exp of 940 would be accepted and
  // 939 refused. When the claims could not be read, the test is skipped and their own error is
  // returned below.
  if (claims.ok() && now >= kTokenLeewaySeconds && claims->exp < now - kTokenLeewaySeconds) {
    return error(TokenError::Kind::ExpiredSignature);
  }
  return claims;
}

// Gives the user name from the claims. The caller cannot tell an expired token from a forged one;
// that difference appears only in the printed line.
Expected<std::string, std::string> validate_token(std::string_view token, std::string_view key, std::uint64_t now) {
  auto checked = check_token(token, key, now);
  if (!checked) {
    fmt::print(stdout, "JWT error: {}\n", checked.error().debug());
    // Flushed at once, since standard output may be buffered and the line would otherwise show up
    // late.
    std::fflush(stdout);
    return unexpected("Invalid JWT");
  }
  return std::move(checked->sub);
}

}  // namespace tallowbrine
