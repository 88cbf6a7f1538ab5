#include "auth/auth_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorl/log.h"

namespace tallowbrine {
namespace {

struct Record {
  vorl::log::Level level;
  std::string target;
  std::string message;
};

// Collects every record for the life of the test.
class CapturedLog {
 public:
  CapturedLog() {
    previous_ = vorl::log::max_level();
    vorl::log::set_max_level(vorl::log::Level::Trace);
    vorl::log::set_sink([this](vorl::log::Level level, std::string_view target, std::string_view message) {
      records.push_back({level, std::string(target), std::string(message)});
    });
  }
  ~CapturedLog() {
    vorl::log::set_sink({});
    vorl::log::set_max_level(previous_);
  }
  std::vector<Record> records;

 private:
  vorl::log::Level previous_;
};

TEST(AuthSettingsTest, EachMissingSettingGivesOneWarningAndNoValueIsLogged) {
  struct Case {
    std::optional<std::string_view> password, secret;
    bool has_password, given_secret;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, false, false},
      {"", "", false, false},
      {"pw-value-1", std::nullopt, true, false},
      {std::nullopt, "key-value-1", false, true},
      {"pw-value-2", "key-value-2", true, true},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    const AuthSettings settings = auth_settings_from(c.password, c.secret);
    EXPECT_EQ(settings.admin_password.has_value(), c.has_password);
    if (c.has_password) {
      EXPECT_EQ(*settings.admin_password, *c.password);
    }
    if (c.given_secret) {
      EXPECT_EQ(settings.token_secret, *c.secret);
    } else {
      EXPECT_EQ(settings.token_secret.size(), kRandomTokenSecretBytes);
    }
    const std::size_t missing = (c.has_password ? 0 : 1) + (c.given_secret ? 0 : 1);
    ASSERT_EQ(log.records.size(), missing);
    for (const auto& record : log.records) {
      EXPECT_EQ(record.level, vorl::log::Level::Warn);
      EXPECT_EQ(record.target, kSettingsLogTarget);
      for (const auto& value : {c.password, c.secret}) {
        if (value && !value->empty()) {
          EXPECT_EQ(record.message.find(*value), std::string::npos);
        }
      }
    }
    if (!c.has_password) {
      EXPECT_EQ(log.records.front().message,
                "TALLOWBRINE_ADMIN_PASSWORD is not set: no admin credential is created and admin login is refused");
    }
    if (!c.given_secret) {
      EXPECT_EQ(log.records.back().message,
                "TALLOWBRINE_TOKEN_SECRET is not set: tokens are signed with a random key and end with the process");
    }
  }
}

TEST(AuthSettingsTest, RandomKeysDifferPerBuild) {
  CapturedLog log;
  EXPECT_NE(auth_settings_from(std::nullopt, std::nullopt).token_secret,
            auth_settings_from(std::nullopt, std::nullopt).token_secret);
}

TEST(AuthSettingsTest, ProcessSettingsAreReadOnce) {
  ::setenv(kAdminPasswordVariable, "from-environment", 1);
  ::unsetenv(kTokenSecretVariable);
  CapturedLog log;
  const AuthSettings& first = process_auth_settings();
  const AuthSettings& second = process_auth_settings();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.admin_password, "from-environment");
  EXPECT_EQ(first.token_secret.size(), kRandomTokenSecretBytes);
  EXPECT_EQ(log.records.size(), 1u);
}

}  // namespace
}  // namespace tallowbrine
