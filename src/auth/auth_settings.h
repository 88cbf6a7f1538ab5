#pragma once
// The two secrets of access control, taken from the environment instead of built-in texts:
//
//   TALLOWBRINE_ADMIN_PASSWORD  the password of the built-in user "admin". Unset or empty:
//                               no admin credential is created and admin login is refused.
//   TALLOWBRINE_TOKEN_SECRET    the HMAC key of access tokens. Unset or empty: a random
//                               32-byte key for this process only, so tokens end with it.
//
// Each missing setting gives one warning line on standard error; the values themselves are
// never logged or shown.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallowbrine {

inline constexpr const char* kAdminPasswordVariable = "TALLOWBRINE_ADMIN_PASSWORD";
inline constexpr const char* kTokenSecretVariable = "TALLOWBRINE_TOKEN_SECRET";
inline constexpr std::size_t kRandomTokenSecretBytes = 32;

struct AuthSettings {
  // None: no admin credential; logins as "admin" are refused.
  std::optional<std::string> admin_password;
  // Never empty.
  std::string token_secret;
};

// The settings of the raw values (nullopt: unset; empty counts as unset), writing one warning
// line to standard error for each one that is missing.
AuthSettings auth_settings_from(std::optional<std::string_view> admin_password,
                                std::optional<std::string_view> token_secret);

// The process's settings, read from the environment on the first call (so the warnings and
// the random key happen once per process).
const AuthSettings& process_auth_settings();

}  // namespace tallowbrine
