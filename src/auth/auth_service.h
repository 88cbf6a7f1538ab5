#pragma once
// The authorisation service: the one road from the rest of the relay to access control.
//
// One service is built per process, on first use, and kept in the AuthSlot of SharedState;
// `get_auth_service` hands each caller its own copy. A copy is cheap: the signing key text
// is copied, the enforcer and the database are shared by reference count, so every copy
// decides over the same rules and issues tokens with the same key.
//
// Secrets come from settings (auth_settings.h), never from literals, and never reach a log.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_settings.h"
#include "auth/enforcer.h"
#include "auth/object.h"
#include "auth/user.h"
#include "result/expected.h"
#include "runtime/async_rwlock.h"
#include "runtime/runtime.h"
#include "shared_state.h"
#include "storage/vorl.h"

namespace tallowbrine {

// Why a grant failed. `text` is what callers pass on (the add-policy API answers it);
// `kind` lets a caller tell the cases apart without comparing texts.
struct PolicyError {
  enum class Kind {
    // A user name or topic name that access control refuses; nothing was looked at.
    kRefused,
    // The actor's own check could not be made (storage failed); nothing was written.
    kCheckFailed,
    // The actor is not allowed the action on the object.
    kNotAllowed,
    // The rule is stored already (a repeated or concurrent grant): it is in force. Its text
    // is the store-failure text; the topic engine treats this kind as success.
    kAlreadyStored,
    // The policy store refused the rule or the storage failed while writing it.
    kStoreFailed,
    // Any other failure of the policy engine (its cause is logged, not returned).
    kEngineFailed,
  };
  Kind kind;
  std::string text;
  bool operator==(const PolicyError&) const = default;
};

inline constexpr std::string_view kActorNotAllowed = "Actor not allowed to add permission";
inline constexpr std::string_view kEngineLogicFailure = "Failed to add policy because of engine logic";
inline constexpr std::string_view kPelmorFailure = "Failed to add policy because of a Pelmor error";
inline constexpr std::string_view kUserAlreadyExists = "User already exists";
inline constexpr std::string_view kUserNotFound = "User not found";
inline constexpr std::string_view kInvalidPassword = "Invalid password";
inline constexpr std::string_view kAdminUserName = "admin";

class AuthService {
 public:
  using EnforcerLock = runtime::AsyncRwLock<Enforcer>;

  // `admin_login` false: logins as the built-in "admin" are refused whatever is stored.
  AuthService(std::string token_secret, std::shared_ptr<EnforcerLock> enforcer, storage::Storage database,
              bool admin_login);

  // Checks a user name and a password against the stored credential record and issues a
  // token for the unchanged name. Failures, in this order: "Failed to get in vorl",
  // "User not found", "failed to deserialise policy", "Invalid salt" / "Failed to hash
  // password", "Invalid password", "Failed to generate token". Takes no lock; writes nothing.
  // The hash runs on the compute pool (runtime/compute_pool.h), never on a worker.
  // Without an admin password setting, "admin" is "User not found".
  runtime::Task<Expected<std::string, std::string>> authenticate(std::string user_name, std::string password) const;

  // The user name of a valid token, or "Invalid JWT" (the reason goes to standard output).
  runtime::Task<Expected<std::string, std::string>> validate_token(std::string token) const;

  // true = allowed. `Admin` is allowed at once without a lock or a look-up. Refused names
  // (an empty user, ':' or '/' in a user, '/' in a topic) are a returned error and never
  // reach storage; a storage failure is a returned error too (never allowed).
  // Cost: a few point look-ups, independent of how many topics and rules are stored.
  runtime::Task<Expected<bool, std::string>> authorize(User user, Object object, Action action) const;
  // The same decision, the check reading this service and the arguments where they are:
  // all three must outlive the returned task (the relay's posts hold the process's one
  // service, which never goes away, and await the check at once).
  runtime::Task<Expected<bool, std::string>> authorize_borrowed(const User& user, const Object& object,
                                                                Action action) const;
  // The same decision made on the calling thread when it needs no wait: refused arguments,
  // the admin user, or the enforcer lock free (and nobody queued for it), at once or after a
  // spin of some microseconds for the check or grant that holds it. None when the check would
  // have to wait longer; the caller then awaits `authorize`. Saves a check its coroutines.
  std::optional<Expected<bool, std::string>> try_authorize(const User& user, const Object& object, Action action) const;

  // Grants the rule (subject, object, action) when the actor itself is allowed the action on
  // the object. See PolicyError for the failures.
  runtime::Task<Expected<void, PolicyError>> add_policy(User actor, User subject, Object object, Action action) const;

  // Makes sure `name` has a credential record with `password`: writes a new one when absent,
  // succeeds without writing when the stored one matches, else "User already exists".
  // The hash runs on the compute pool (runtime/compute_pool.h), never on a worker.
  runtime::Task<Expected<void, std::string>> create_user(std::string name, std::string password) const;

  const std::shared_ptr<EnforcerLock>& enforcer() const noexcept { return enforcer_; }
  const storage::Storage& database() const noexcept { return database_; }

 private:
  std::string token_secret_;
  std::shared_ptr<EnforcerLock> enforcer_;
  storage::Storage database_;
  bool admin_login_ = false;
};

// A failed build that can heal (a storage failure) is tried again at most this often, so a
// broken disk costs each relay request a look at the slot, not a build.
inline constexpr std::chrono::seconds kAuthRetryInterval{1};

// The slot of SharedState: empty at process start, filled once by get_auth_service.
//
// A failed build is remembered, so that later callers get its failure at once, without the
// build's storage reads and password hash: for good when the failure cannot heal within the
// process (the settings are read once, and nothing else writes the stored credential: a
// credential mismatch, a record that does not decode, an unusable salt), and until
// kAuthRetryInterval has passed when it can (a storage failure).
class AuthSlot {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Failure {
    std::string text;
    // When the next build may be tried; none: never.
    std::optional<std::chrono::steady_clock::time_point> retry_at;
  };
  struct Content {
    std::optional<AuthService> service;
    std::optional<Failure> failure;  // the last build's, while the slot is empty
  };

  AuthSlot() = default;
  // With the clock that times the retries (tests move it by hand).
  explicit AuthSlot(Clock clock) : clock_(std::move(clock)) {}

  runtime::AsyncRwLock<Content> content;
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  // The service in `content` once a build has put it there, else null. A built service is
  // never replaced or removed, so it may be used without the lock for as long as the slot
  // lives: every request reads this instead of taking the lock and copying the service.
  const AuthService* built() const noexcept { return built_.load(std::memory_order_acquire); }
  // Called with the write side of `content` held, right after `service` was filled in.
  void publish(const AuthService& service) noexcept { built_.store(&service, std::memory_order_release); }

 private:
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  // Release/acquire: whoever sees the pointer sees the service it points to fully built.
  std::atomic<const AuthService*> built_{nullptr};
};

// A copy of the process's one service, building it first when the slot is empty (the
// policy engine, the signing key, and the credential record of "admin" from the admin
// password setting). A failed build stores no service and is returned as its failure text;
// it is remembered as AuthSlot says. Concurrent first calls build once.
runtime::Task<Expected<AuthService, std::string>> get_auth_service(const SharedState& state);
// The same with the settings given (tests); the form above uses process_auth_settings().
runtime::Task<Expected<AuthService, std::string>> get_auth_service(const SharedState& state, AuthSettings settings);

// The process's service without a copy, once built: what get_auth_service would hand out,
// valid for as long as `state.auth` is held. Null while nothing is built yet (the caller
// then uses get_auth_service, which builds it).
const AuthService* built_auth_service(const SharedState& state) noexcept;

}  // namespace tallowbrine
