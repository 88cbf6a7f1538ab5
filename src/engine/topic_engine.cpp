#include "engine/topic_engine.h"

#include <optional>
#include <utility>

#include "auth/auth_service.h"
#include "engine/topic_repository.h"
#include "keys/topic.h"
#include "logging.h"
#include "text/debug_quote.h"

namespace tallowbrine::engine {

namespace {

constexpr const char* kTarget = "tallowbrine::engine";

// The process's authorisation service for one operation: the built one itself when there
// is one (no lock, no copy), else a copy from get_auth_service, which builds it. Empty when
// it cannot be had; the failure is logged.
class ServiceHandle {
 public:
  // The built service without a wait (null while there is none); then `obtain` builds it.
  static ServiceHandle borrowed(const SharedState& state) noexcept {
    ServiceHandle handle;
    handle.service_ = built_auth_service(state);
    return handle;
  }
  static runtime::Task<ServiceHandle> obtain(const SharedState& state) {
    ServiceHandle handle;
    auto service = co_await get_auth_service(state);
    if (!service.ok()) {
      TB_ERROR(kTarget, "Failed to get the authorisation service: {}", debug_quote_text(service.error()));
      co_return handle;
    }
    handle.owned_.emplace(std::move(service).value());
    co_return handle;
  }
  ServiceHandle(ServiceHandle&&) noexcept = default;
  ServiceHandle& operator=(ServiceHandle&&) noexcept = default;

  // Null when it could not be had.
  const AuthService* get() const noexcept { return owned_ ? &*owned_ : service_; }

 private:
  ServiceHandle() = default;
  std::optional<AuthService> owned_;
  // The slot's own service (kept alive by the caller's SharedState); used when owned_ is empty.
  const AuthService* service_ = nullptr;
};

// Access control as the topic engine asks it.
class ServiceAccess final : public TopicAccess {
 public:
  explicit ServiceAccess(const AuthService& service) : service_(service) {}

  runtime::Task<Expected<bool, std::string>> authorize(const User& user, const Object& object,
                                                       Action action) const override {
    return service_.authorize_borrowed(user, object, action);
  }

  std::optional<Expected<bool, std::string>> try_authorize(const User& user, const Object& object,
                                                           Action action) const override {
    return service_.try_authorize(user, object, action);
  }

  runtime::Task<Expected<void, std::string>> grant(const User& actor, const User& subject, const Object& object,
                                                   Action action) const override {
    auto added = co_await service_.add_policy(actor, subject, object, action);
    // A rule stored by a concurrent first post (or an earlier, interrupted creation) is in
    // force all the same.
    if (added.ok() || added.error().kind == PolicyError::Kind::kAlreadyStored) co_return Expected<void, std::string>();
    co_return unexpected(std::move(added).error().text);
  }

 private:
  const AuthService& service_;
};

}  // namespace

runtime::Task<Expected<std::uint64_t, EngineError>> post_message(std::string topic, std::string body, User user,
                                                                 SharedState state) {
  // This task's own copy of the state is what the post reads.
  co_return co_await post_message(std::move(topic), vorl::SharedBytes(std::string_view(body)), std::move(user), state);
}

runtime::Task<Expected<std::uint64_t, EngineError>> post_message(std::string topic, vorl::SharedBytes body, User user,
                                                                 const SharedState& state) {
  ServiceHandle service = ServiceHandle::borrowed(state);
  if (service.get() == nullptr) service = co_await ServiceHandle::obtain(state);
  if (service.get() == nullptr) co_return unexpected(EngineError::internal_engine_error(kAuthorisationFailed));
  ServiceAccess access(*service.get());
  co_return co_await engine::post_message(state.database, access, keys::kDefaultNamespace, std::move(topic),
                                          std::move(body), user);
}

std::optional<Expected<std::uint64_t, EngineError>> post_message_at_once(std::string_view topic,
                                                                         const vorl::SharedBytes& body,
                                                                         const User& user, const SharedState& state) {
  const AuthService* service = built_auth_service(state);
  if (service == nullptr) return std::nullopt;
  ServiceAccess access(*service);
  return engine::post_message_at_once(state.database, access, keys::kDefaultNamespace, topic, body, user);
}

runtime::Task<Expected<std::optional<std::string>, EngineError>> get_next_message(std::string topic,
                                                                                  SharedState state) {
  auto taken = co_await take_message(std::move(topic), state);
  if (!taken.ok()) co_return unexpected(std::move(taken).error());
  std::optional<std::string> text;
  if (taken.value()) text = taken.value()->to_string();
  co_return text;
}

namespace {

// The take itself, once access control is there.
Expected<std::optional<vorl::SharedBytes>, EngineError> take_from(std::string_view topic, const SharedState& state) {
  auto taken = take_next_value(state.database, keys::kDefaultNamespace, topic);
  std::optional<vorl::SharedBytes> message;
  if (taken.ok()) {
    message = std::move(taken).value();
  } else {
    TB_ERROR(kTarget, "Error getting next message: {}", taken.error().debug());
    // An empty topic is no failure: the answer is "no message".
    if (taken.error().kind() != EngineError::Kind::InvalidOffset) return unexpected(std::move(taken).error());
  }
  return message;
}

}  // namespace

runtime::Task<Expected<std::optional<vorl::SharedBytes>, EngineError>> take_message(std::string topic,
                                                                                   const SharedState& state) {
  // Taking needs no right; the service is obtained all the same so that the first request
  // of any kind builds it (and the admin credential), and a relay whose access control
  // cannot be built answers every request alike.
  if (built_auth_service(state) == nullptr) {
    ServiceHandle service = co_await ServiceHandle::obtain(state);
    if (service.get() == nullptr) co_return unexpected(EngineError::internal_engine_error(kAuthorisationFailed));
  }
  co_return take_from(topic, state);
}

std::optional<Expected<std::optional<vorl::SharedBytes>, EngineError>> take_message_at_once(std::string_view topic,
                                                                                            const SharedState& state) {
  if (built_auth_service(state) == nullptr) return std::nullopt;
  return take_from(topic, state);
}

}  // namespace tallowbrine::engine
