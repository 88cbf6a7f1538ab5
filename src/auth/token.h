#pragma once
// Access tokens: compact JSON Web Tokens signed with HMAC-SHA256 (HS256).
//
//   base64url(header) "." base64url(claims) "." base64url(HMAC-SHA256(key, first two parts))
//   header: {"typ":"JWT","alg":"HS256"}   claims: {"sub":<user name>,"exp":<unix seconds>}
//
// Validation accepts HS256 only, whatever the header claims, compares signatures in constant
// time, requires "exp" and allows 60 seconds of leeway. Tokens are not stored: a token is
// valid while its signature verifies and it has not expired.
//
// The signing key is a setting (TALLOWBRINE_TOKEN_SECRET) passed in by the caller; nothing
// here writes it, or the token, anywhere.
#include <cstdint>
#include <string>
#include <string_view>

#include "result/expected.h"

namespace tallowbrine {

inline constexpr std::uint64_t kTokenLifetimeSeconds = 3600;
inline constexpr std::uint64_t kTokenLeewaySeconds = 60;

struct Claims {
  std::string sub;
  std::uint64_t exp = 0;
};

// Whole seconds since 1970-01-01 00:00:00 UTC, fractions dropped.
std::uint64_t unix_time_seconds();

// A token for `user_name` expiring `now` + 3600; fails with "Failed to generate token".
Expected<std::string, std::string> issue_token(std::string_view user_name, std::string_view key, std::uint64_t now);
inline Expected<std::string, std::string> issue_token(std::string_view user_name, std::string_view key) {
  return issue_token(user_name, key, unix_time_seconds());
}

struct TokenError {
  enum class Kind { InvalidToken, InvalidAlgorithm, InvalidSignature, ExpiredSignature, Base64, Json, Utf8 };
  Kind kind;
  // The decoder's description, for Base64, Json and Utf8; it never holds the key.
  std::string detail;

  // "Error(ExpiredSignature)", "Error(Json(missing field `exp`))".
  std::string debug() const;
};

// The token's claims, or why it is refused, checked against `key` at time `now`.
Expected<Claims, TokenError> check_token(std::string_view token, std::string_view key, std::uint64_t now);

// The user name of a valid token, or "Invalid JWT"; on failure writes the line "JWT error: "
// and the failure's debug form to standard output.
Expected<std::string, std::string> validate_token(std::string_view token, std::string_view key, std::uint64_t now);
inline Expected<std::string, std::string> validate_token(std::string_view token, std::string_view key) {
  return validate_token(token, key, unix_time_seconds());
}

}  // namespace tallowbrine
