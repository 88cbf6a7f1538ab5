/*
 * Wraps an AuthService in the AdminAuth interface so that handlers depend only on the latter. Each
 * method starts the service's task, awaits it and passes the outcome on; only add_policy reshapes
 * the error. obtain_admin_auth builds the service from the shared state and returns the wrapper
 * behind a shared pointer.
 */
#include "admin/auth_adapter.h"

#include <string>

#include "auth/auth_service.h"

namespace tallowbrine::admin {

namespace {

// Named tasks rather than temporaries inside co_await: g++ 12 mis-destroys those.
class ServiceAuth final : public AdminAuth {
 public:
  explicit ServiceAuth(AuthService service) : service_(std::move(service)) {}

  // Arguments are taken by value and so live in the coroutine frame, but the frame holds only a
  // plain pointer to this object. The caller must keep its AdminAuthPtr until the task has
  // finished.
  runtime::Task<Expected<std::string, std::string>> authenticate(std::string user, std::string password) const override {
    auto call = service_.authenticate(std::move(user), std::move(password));
    co_return co_await std::move(call);
  }
  runtime::Task<Expected<std::string, std::string>> validate_token(std::string token) const override {
    auto call = service_.validate_token(std::move(token));
    co_return co_await std::move(call);
  }
  runtime::Task<Expected<bool, std::string>> authorize(User user, Object object, Action action) const override {
    auto call = service_.authorize(std::move(user), std::move(object), action);
    co_return co_await std::move(call);
  }
  runtime::Task<Expected<void, std::string>> add_policy(User actor, User subject, Object object,
                                                        Action action) const override {
    auto call = service_.add_policy(std::move(actor), std::move(subject), std::move(object), action);
    // The service reports a PolicyError, while the interface carries plain text, so only its text
    // member is passed on.
    Expected<void, PolicyError> granted = co_await std::move(call);
    // A rule stored already is a failure here: the caller asked for a grant that was not made.
    if (!granted) co_return unexpected(std::move(granted.error().text));
    co_return Expected<void, std::string>();
  }

 private:
  AuthService service_;
};

}  // namespace

// The state is held by reference across the await, so it must outlive the returned task.
runtime::Task<Expected<AdminAuthPtr, std::string>> obtain_admin_auth(const SharedState& state) {
  auto building = get_auth_service(state);
  Expected<AuthService, std::string> service = co_await std::move(building);
  if (!service) co_return unexpected("Failed to get the authorisation service: " + service.error());
  co_return AdminAuthPtr(std::make_shared<ServiceAuth>(std::move(service.value())));
}

}  // namespace tallowbrine::admin
