#include "auth/auth_settings.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vorl/fatal.h"

namespace tallowbrine {
namespace {

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::string random_secret() {
  std::string key(kRandomTokenSecretBytes, '\0');
  // Without randomness there is no safe key; tokens signed with a guessable one would let
  // anybody act as admin.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    vorl::fatal("Failed to make a random token signing key");
  }
  return key;
}

// Straight to standard error: the operator must see it whatever the log filter passes (the
// default passes errors only).
void warn(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

AuthSettings auth_settings_from(std::optional<std::string_view> admin_password,
                                std::optional<std::string_view> token_secret) {
  AuthSettings settings;
  if (admin_password && !admin_password->empty()) {
    settings.admin_password.emplace(*admin_password);
  } else {
    warn(fmt::format("{} is not set: no admin credential is created and admin login is refused",
                     kAdminPasswordVariable));
  }
  if (token_secret && !token_secret->empty()) {
    settings.token_secret.assign(*token_secret);
  } else {
    warn(fmt::format("{} is not set: tokens are signed with a random key and end with the process",
                     kTokenSecretVariable));
    settings.token_secret = random_secret();
  }
  return settings;
}

const AuthSettings& process_auth_settings() {
  static const AuthSettings settings = auth_settings_from(env(kAdminPasswordVariable), env(kTokenSecretVariable));
  return settings;
}

}  // namespace tallowbrine
