#include "admin/auth_adapter.h"

namespace tallowbrine::admin {

namespace {

// Until access control is wired in, every operation that needs it is refused.
class Unavailable final : public AdminAuth {
 public:
  static constexpr std::string_view kText = "Access control is not available";
  runtime::Task<Expected<std::string, std::string>> authenticate(std::string, std::string) const override {
    co_return unexpected(std::string(kText));
  }
  runtime::Task<Expected<std::string, std::string>> validate_token(std::string) const override {
    co_return unexpected(std::string(kText));
  }
  runtime::Task<Expected<bool, std::string>> authorize(User, Object, Action) const override {
    co_return unexpected(std::string(kText));
  }
  runtime::Task<Expected<void, std::string>> add_policy(User, User, Object, Action) const override {
    co_return unexpected(std::string(kText));
  }
};

}  // namespace

runtime::Task<AdminAuthPtr> obtain_admin_auth(const SharedState&) { co_return std::make_shared<Unavailable>(); }

}  // namespace tallowbrine::admin
