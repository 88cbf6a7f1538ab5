#include "auth/auth_service.h"

#include "auth/password.h"
#include "auth/token.h"
#include "keys/authz_policy.h"
#include "keys/helpers.h"
#include "logging.h"
#include "text/inline_text.h"

namespace tallowbrine {
namespace {

constexpr std::string_view kLogTarget = "tallowbrine::auth::tallow_brine_auth";

// The refusals made before anything is looked up: a user `user_text` refuses, or a topic
// name holding '/' (its keys would not read back). Empty when the arguments pass.
std::string refused_object(const Object& object) {
  if (object.kind() == Object::Kind::Topic && object.topic_name().find('/') != std::string::npos) {
    return "Invalid topic name: " + object.topic_name();
  }
  return {};
}

// The members are coroutines over a copy of the service, so the operation keeps its own
// key text, enforcer and database however long it waits, whatever the caller does with its
// copy meanwhile.
runtime::Task<Expected<std::string, std::string>> authenticate_in(AuthService self, std::string token_secret,
                                                                  bool admin_login, std::string user_name,
                                                                  std::string password) {
  // Without the admin password setting, a record left by an earlier start must not let
  // anybody in as admin.
  if (user_name == kAdminUserName && !admin_login) co_return unexpected(std::string(kUserNotFound));
  const std::string key = keys::credentials_key(user_name);
  auto stored = self.database().get(storage::bytes_of(key));
  if (!stored) co_return unexpected(std::string(stored.error()));
  if (!stored->has_value()) co_return unexpected(std::string(kUserNotFound));
  auto record = keys::decode_credentials(storage::text_of(**stored));
  if (!record) co_return unexpected(std::move(record).error());
  auto hashing = hash_password_pooled(std::move(password), record->salt);
  auto offered = co_await std::move(hashing);
  if (!offered) co_return unexpected(std::move(offered).error());
  if (!password_hash_matches(*offered, record->password_hash)) co_return unexpected(std::string(kInvalidPassword));
  co_return issue_token(user_name, token_secret);
}

// A pure computation: no lock, no wait.
runtime::Task<Expected<std::string, std::string>> validate_token_in(std::string token_secret, std::string token) {
  co_return validate_token(token, token_secret);
}

// One check's texts, built before the enforcer lock is taken, so that under the lock run
// only the load and the decision, and the filter reads these texts where they are.
// `answered` holds the answer of a check that needs no decision: refused arguments (which
// never reach storage), or the admin user (allowed without a look-up).
class Check {
 public:
  Check(const User& user, const Object& object, Action action) : action_(action_text(action)) {
    auto subject = user_text(user);
    if (!subject) {
      answered_ = unexpected(std::move(subject).error());
      return;
    }
    if (auto refused = refused_object(object); !refused.empty()) {
      answered_ = unexpected(std::move(refused));
      return;
    }
    if (user.kind() == User::Kind::Admin) {
      answered_ = true;
      return;
    }
    subject_ = std::move(subject).value();
    write_policy_object_text(object_.resize(policy_object_text_size(object)), object);
    keys::write_subject_policy_key(own_key_.resize(keys::subject_policy_key_size(subject_, object_.view(), action_)),
                                   subject_, object_.view(), action_);
  }

  const std::optional<Expected<bool, std::string>>& answered() const noexcept { return answered_; }

  // The decision; the enforcer lock is held. The object and action in the filter narrow the
  // load to the rules that could match, so the lock is held for a few point look-ups however
  // many rules are stored.
  Expected<bool, std::string> decide(Enforcer& enforcer) const {
    const LoadFilter filter{{subject_, object_.view(), action_}, {subject_, {}}, own_key_.view()};
    if (auto loaded = enforcer.load_filtered_policy(filter); !loaded) return unexpected(std::move(loaded).error());
    return enforcer.enforce(subject_, object_.view(), action_);
  }

 private:
  std::optional<Expected<bool, std::string>> answered_;
  std::string subject_;
  // Built in place for the objects and subjects of the relay's topics; the heap holds a
  // longer one.
  InlineText<64> object_;
  std::string_view action_;
  InlineText<112> own_key_;
};

// A check holds only the enforcer: it needs nothing else of the service, and copying the
// whole service (its key text, the database handle) would cost every check. The enforcer
// and the arguments are held as the caller asks: owned by the check (a reference count and
// copies), or read where they are, the caller keeping them until the check has finished.
template <typename LockHandle, typename UserArg, typename ObjectArg>
runtime::Task<Expected<bool, std::string>> decide(LockHandle lock, UserArg user, ObjectArg object, Action action) {
  const Check check(user, object, action);
  if (check.answered()) co_return *check.answered();
  auto deciding = lock->run_exclusive([&check](Enforcer& enforcer) { return check.decide(enforcer); });
  co_return co_await std::move(deciding);
}

runtime::Task<Expected<void, PolicyError>> add_policy_in(AuthService self, User actor, User subject, Object object,
                                                         Action action) {
  using Kind = PolicyError::Kind;
  if (auto actor_text = user_text(actor); !actor_text) {
    co_return unexpected(PolicyError{Kind::kRefused, std::move(actor_text).error()});
  }
  auto subject_text = user_text(subject);
  if (!subject_text) co_return unexpected(PolicyError{Kind::kRefused, std::move(subject_text).error()});
  if (auto refused = refused_object(object); !refused.empty()) {
    co_return unexpected(PolicyError{Kind::kRefused, std::move(refused)});
  }

  Object checked = object.clone();
  auto allowed = co_await self.authorize(actor, std::move(checked), action);
  if (!allowed) co_return unexpected(PolicyError{Kind::kCheckFailed, std::move(allowed).error()});
  if (!*allowed) co_return unexpected(PolicyError{Kind::kNotAllowed, std::string(kActorNotAllowed)});

  // The check above and this write take the lock one after the other: another grant of the
  // same rule may come between them, which the store reports as already stored.
  std::vector<std::string> rule{*subject_text, policy_object_text(object), std::string(action_text(action))};
  auto adding = self.enforcer()->run_exclusive(
      [&rule](Enforcer& enforcer) { return enforcer.add_policy(std::move(rule)); });
  auto added = co_await std::move(adding);
  if (added) co_return Expected<void, PolicyError>{};
  const EnforcerFailure& failure = added.error();
  if (failure.kind == EnforcerFailure::Kind::kStore) {
    co_return unexpected(
        PolicyError{failure.already_stored ? Kind::kAlreadyStored : Kind::kStoreFailed, std::string(kEngineLogicFailure)});
  }
  TB_ERROR(kLogTarget, "{}: {}", kPelmorFailure, failure.text);
  co_return unexpected(PolicyError{Kind::kEngineFailed, std::string(kPelmorFailure)});
}

// Why a build failed, and whether trying again within the process can help.
struct BuildFailure {
  std::string text;
  bool can_heal;
};

BuildFailure for_good(std::string text) { return BuildFailure{std::move(text), false}; }
// The storage failed: the disk may come back.
BuildFailure until_healed(std::string_view text) { return BuildFailure{std::string(text), true}; }

runtime::Task<Expected<void, BuildFailure>> ensure_user(AuthService self, std::string name, std::string password) {
  const std::string key = keys::credentials_key(name);
  auto stored = self.database().get(storage::bytes_of(key));
  if (!stored) co_return unexpected(until_healed(stored.error()));
  if (!stored->has_value()) {
    keys::CredentialRecord record;
    record.salt = new_salt();
    auto hashing = hash_password_pooled(std::move(password), record.salt);
    auto hash = co_await std::move(hashing);
    if (!hash) co_return unexpected(for_good(std::move(hash).error()));
    record.password_hash = std::move(hash).value();
    const std::string value = record.encode();
    if (auto written = self.database().insert(storage::bytes_of(key), storage::bytes_of(value)); !written) {
      co_return unexpected(until_healed(written.error()));
    }
    co_return Expected<void, BuildFailure>{};
  }
  auto record = keys::decode_credentials(storage::text_of(**stored));
  if (!record) co_return unexpected(for_good(std::move(record).error()));
  auto hashing = hash_password_pooled(std::move(password), record->salt);
  auto hash = co_await std::move(hashing);
  if (!hash) co_return unexpected(for_good(std::move(hash).error()));
  if (!password_hash_matches(*hash, record->password_hash))
    co_return unexpected(for_good(std::string(kUserAlreadyExists)));
  co_return Expected<void, BuildFailure>{};
}

runtime::Task<Expected<void, std::string>> create_user_in(AuthService self, std::string name, std::string password) {
  auto ensuring = ensure_user(std::move(self), std::move(name), std::move(password));
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return unexpected(std::move(ensured.error().text));
  co_return Expected<void, std::string>{};
}

runtime::Task<Expected<AuthService, BuildFailure>> build(storage::Storage database, const AuthSettings& settings) {
  auto enforcer = std::make_shared<AuthService::EnforcerLock>(Enforcer(PolicyAdapter(database)));
  AuthService service(settings.token_secret, std::move(enforcer), database, settings.admin_password.has_value());
  if (settings.admin_password) {
    auto ensuring = ensure_user(service, std::string(kAdminUserName), *settings.admin_password);
    auto ensured = co_await std::move(ensuring);
    if (!ensured) co_return unexpected(std::move(ensured).error());
  }
  co_return service;
}

// The remembered failure that answers a caller at `now`, if any.
const AuthSlot::Failure* remembered(const AuthSlot::Content& content, std::chrono::steady_clock::time_point now) {
  if (!content.failure) return nullptr;
  if (content.failure->retry_at && *content.failure->retry_at <= now) return nullptr;
  return &*content.failure;
}

runtime::Task<Expected<AuthService, std::string>> obtain(std::shared_ptr<AuthSlot> slot, storage::Storage database,
                                                         std::shared_ptr<const AuthSettings> settings) {
  if (!slot) co_return unexpected("The authorisation slot is missing");
  {
    auto shared = co_await slot->content.read();
    if (shared->service) co_return *shared->service;
    if (const auto* failure = remembered(*shared, slot->now())) co_return unexpected(failure->text);
  }
  auto exclusive = co_await slot->content.write();
  // Another caller may have built it, or failed to, while this one waited for the write side.
  if (exclusive->service) co_return *exclusive->service;
  if (const auto* failure = remembered(*exclusive, slot->now())) co_return unexpected(failure->text);
  auto building = build(std::move(database), settings ? *settings : process_auth_settings());
  auto built = co_await std::move(building);
  if (!built) {
    BuildFailure& failure = built.error();
    std::optional<std::chrono::steady_clock::time_point> retry_at;
    if (failure.can_heal) retry_at = slot->now() + kAuthRetryInterval;
    exclusive->failure = AuthSlot::Failure{failure.text, retry_at};
    co_return unexpected(std::move(failure.text));
  }
  exclusive->failure.reset();
  exclusive->service.emplace(*built);
  slot->publish(*exclusive->service);
  co_return std::move(built).value();
}

}  // namespace

AuthService::AuthService(std::string token_secret, std::shared_ptr<EnforcerLock> enforcer, storage::Storage database,
                         bool admin_login)
    : token_secret_(std::move(token_secret)),
      enforcer_(std::move(enforcer)),
      database_(std::move(database)),
      admin_login_(admin_login) {}

runtime::Task<Expected<std::string, std::string>> AuthService::authenticate(std::string user_name,
                                                                           std::string password) const {
  return authenticate_in(*this, token_secret_, admin_login_, std::move(user_name), std::move(password));
}

runtime::Task<Expected<std::string, std::string>> AuthService::validate_token(std::string token) const {
  return validate_token_in(token_secret_, std::move(token));
}

runtime::Task<Expected<bool, std::string>> AuthService::authorize(User user, Object object, Action action) const {
  return decide<std::shared_ptr<EnforcerLock>, User, Object>(enforcer_, std::move(user), std::move(object), action);
}

runtime::Task<Expected<bool, std::string>> AuthService::authorize_borrowed(const User& user, const Object& object,
                                                                         Action action) const {
  return decide<EnforcerLock*, const User&, const Object&>(enforcer_.get(), user, object, action);
}

std::optional<Expected<bool, std::string>> AuthService::try_authorize(const User& user, const Object& object,
                                                                      Action action) const {
  const Check check(user, object, action);
  if (check.answered()) return *check.answered();
  // Every holder of the enforcer runs one check or one grant, a few microseconds: a short
  // spin for it spares the check its coroutines and the hop to the releasing worker.
  auto held = enforcer_->try_write_briefly();
  if (!held) return std::nullopt;
  return check.decide(**held);
}

runtime::Task<Expected<void, PolicyError>> AuthService::add_policy(User actor, User subject, Object object,
                                                                   Action action) const {
  return add_policy_in(*this, std::move(actor), std::move(subject), std::move(object), action);
}

runtime::Task<Expected<void, std::string>> AuthService::create_user(std::string name, std::string password) const {
  return create_user_in(*this, std::move(name), std::move(password));
}

runtime::Task<Expected<AuthService, std::string>> get_auth_service(const SharedState& state) {
  return obtain(state.auth, state.database, nullptr);
}

runtime::Task<Expected<AuthService, std::string>> get_auth_service(const SharedState& state, AuthSettings settings) {
  return obtain(state.auth, state.database, std::make_shared<const AuthSettings>(std::move(settings)));
}

const AuthService* built_auth_service(const SharedState& state) noexcept {
  return state.auth ? state.auth->built() : nullptr;
}

}  // namespace tallowbrine
