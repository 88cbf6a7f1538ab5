/*
 * Checks how the auth settings are derived from an optional password and an optional secret, and
 * which warnings go to standard error. Most tests pass the values in directly; the last one goes
 * through the environment and the settings kept for the whole process.
 */
#include "auth/auth_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"

namespace tallowbrine {
namespace {

constexpr std::string_view kAdminWarning =
    "TALLOWBRINE_ADMIN_PASSWORD is not set: no admin credential is created and admin login is refused\n";
constexpr std::string_view kSecretWarning =
    "TALLOWBRINE_TOKEN_SECRET is not set: tokens are signed with a random key and end with the process\n";

// The warnings go to standard error, not through the log, whose default filter passes only
// errors: an operator sees them on a plain start.
TEST(AuthSettingsTest, EachMissingSettingGivesOneWarningOnStandardErrorAndNoValueIsShown) {
  struct Case {
    std::optional<std::string_view> password, secret;
    bool has_password, given_secret;
  };
  // An empty value counts as missing, the same as one that is not set.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, false, false},
      {"", "", false, false},
      {"pw-value-1", std::nullopt, true, false},
      {std::nullopt, "key-value-1", false, true},
      {"pw-value-2", "key-value-2", true, true},
  };
  for (const auto& c : cases) {
    // Captures from the lowest level up, so a warning sent to the log by mistake would be seen.
    testing::LogCapture log(vorl::log::Level::Trace);
    ::testing::internal::CaptureStderr();
    const AuthSettings settings = auth_settings_from(c.password, c.secret);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings.admin_password.has_value(), c.has_password);
    if (c.has_password) {
      EXPECT_EQ(*settings.admin_password, *c.password);
    }
    if (c.given_secret) {
      EXPECT_EQ(settings.token_secret, *c.secret);
    } else {
      // A random key cannot be predicted, so only its length is checked.
      EXPECT_EQ(settings.token_secret.size(), kRandomTokenSecretBytes);
    }
    // The exact comparison fixes the order, admin warning first, and also proves that no setting's
    // value is printed.
    EXPECT_EQ(err,
              std::string(c.has_password ? "" : kAdminWarning) + std::string(c.given_secret ? "" : kSecretWarning));
    EXPECT_TRUE(log.records().empty()) << log.all();
  }
}

TEST(AuthSettingsTest, RandomKeysDifferPerBuild) {
  ::testing::internal::CaptureStderr();
  EXPECT_NE(auth_settings_from(std::nullopt, std::nullopt).token_secret,
            auth_settings_from(std::nullopt, std::nullopt).token_secret);
  ::testing::internal::GetCapturedStderr();
}

TEST(AuthSettingsTest, ProcessSettingsAreReadOnce) {
  ::setenv(kAdminPasswordVariable, "from-environment", 1);
  ::unsetenv(kTokenSecretVariable);
  ::testing::internal::CaptureStderr();
  // The variables must be set before the first call in the process, since later changes are not
  // seen.
  const AuthSettings& first = process_auth_settings();
  const AuthSettings& second = process_auth_settings();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.admin_password, "from-environment");
  EXPECT_EQ(first.token_secret.size(), kRandomTokenSecretBytes);
  // Two calls, yet a single warning.
  EXPECT_EQ(err, kSecretWarning);
}

}  // namespace
}  // namespace tallowbrine
