/*
 * Runs the auth service against a real database in a temporary place and checks bootstrap, login,
 * tokens, decisions and grants. The fixture holds one database and one slot, so repeated builds
 * within a test share the service in that slot, while a state with a new slot on the same database
 * plays a restarted process. Many checks go past the service and read or write raw keys under
 * $creds and $rbac, which shows what was really stored. The retry tests use a database whose
 * writes can be made to fail and a clock they move by hand. The concurrency tests spawn many tasks
 * on one runtime and join them before they look at results.
 */
#include "auth/auth_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/password.h"
#include "auth/token.h"
#include "faulty_db.h"
#include "keys/helpers.h"
#include "keys/topic.h"
#include "runtime/task.h"
#include "temp_db.h"

namespace tallowbrine {
namespace {

using Kind = PolicyError::Kind;
using runtime::Task;

storage::Bytes b(std::string_view s) { return storage::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

constexpr std::string_view kPassword = "correct horse battery";
// Fixed, so that a test can also verify a token by itself with check_token, without going through
// the service.
constexpr std::string_view kSecret = "test-signing-key";

// Passing std::nullopt stands for a process started without an admin password; leaving the
// argument out gives the password that the login tests use.
AuthSettings settings(std::optional<std::string> password = std::string(kPassword)) {
  return AuthSettings{std::move(password), std::string(kSecret)};
}

// Create is left out: it is granted on any_topic(), not on a single topic. Each right is stored as
// two keys, so one owned topic adds 6 * 2 = 12 keys, a number the key counts below rely on.
const std::array<Action, 6> kOwnerActions{Action::Read, Action::Update, Action::Delete,
                                          Action::List, Action::Rename, Action::Write};

Object topic(std::string name) { return Object::topic(std::string(keys::kDefaultNamespace), std::move(name)); }
Object any_topic() { return Object::any_topic(std::string(keys::kDefaultNamespace)); }

class AuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test goes on to use the empty
    // state_.
    ASSERT_TRUE(temp_.ok());
    state_.emplace(SharedState{temp_.storage(), std::make_shared<AuthSlot>(), nullptr});
  }
  void TearDown() override { state_.reset(); }

  // Blocks the test thread until the task has ended, so arguments passed by reference to a
  // coroutine stay valid for its whole run. Tests that need overlap spawn their tasks inside a
  // single run.
  template <typename T>
  T run(Task<T> task) {
    return rt_.block_on(std::move(task));
  }
  // The state of a new process on the same database: a fresh, empty slot.
  SharedState restarted() const { return SharedState{state_->database, std::make_shared<AuthSlot>(), nullptr}; }
  // The first call in a test builds the service into the slot of state_; later calls get a copy
  // that shares its enforcer, and the settings they pass no longer matter.
  AuthService service(AuthSettings given = settings()) {
    auto built = run(get_auth_service(*state_, std::move(given)));
    EXPECT_TRUE(built.ok()) << built.error();
    return std::move(built).value();
  }
  // Tells a missing key (nullopt) from a key that is present with an empty value (an empty
  // string).
  std::optional<std::string> stored(std::string_view key) const {
    auto value = state_->database.get(b(key));
    EXPECT_TRUE(value.ok());
    if (!value->has_value()) return std::nullopt;
    return std::string((*value)->begin(), (*value)->end());
  }
  // Writes past the service, so a test can plant records the service would not write itself. The
  // assertion marks the test as failed but returns from this helper only.
  void put(std::string_view key, std::string_view value) { ASSERT_TRUE(state_->database.insert(b(key), b(value)).ok()); }
  // Counts stored keys, not rules: a rule takes two keys, and role links put under $rbac would
  // count as well. The limit is far above the largest total compared here, 2400.
  std::size_t policy_keys() const { return state_->database.scan(b("$rbac"), {}, 1000000).value().size(); }

  // Grants a new topic's owner rights as the topic engine does.
  void grant_owner(const AuthService& auth, const User& owner, const Object& object) {
    // Call this once for an owner and topic: a right granted a second time comes back as
    // kAlreadyStored and would fail the assertion.
    for (Action action : kOwnerActions) {
      auto granted = run(auth.add_policy(User::admin(), owner, object, action));
      ASSERT_TRUE(granted.ok()) << granted.error().text;
    }
  }
  // A decision that fails is returned as false but also marks the test as failed, so
  // EXPECT_FALSE(allowed(...)) cannot pass merely because of an error.
  bool allowed(const AuthService& auth, User user, Object object, Action action) {
    auto decision = run(auth.authorize(std::move(user), std::move(object), action));
    EXPECT_TRUE(decision.ok()) << decision.error();
    return decision.ok() && *decision;
  }

  // Declared first so that it is destroyed last: members go in reverse order, and both the state
  // and the runtime should be gone before the database is.
  testing::TempDb temp_{"auth_service_test"};
  runtime::Runtime rt_{2};
  // Optional because it can be filled only once temp_ is known to be good, which SetUp checks
  // first.
  std::optional<SharedState> state_;
};

// ---- bootstrap ---------------------------------------------------------------------------

TEST_F(AuthServiceTest, FirstBuildWritesTheAdminCredentialAndLaterCallsShareTheService) {
  const AuthService first = service();
  const auto record_bytes = stored("$creds/admin");
  ASSERT_TRUE(record_bytes);
  auto record = keys::decode_credentials(*record_bytes);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->salt.size(), 36u);
  // The hash is computed again with the salt read back from the record, so the test needs no fixed
  // salt.
  EXPECT_EQ(record->password_hash, hash_password(kPassword, record->salt).value());

  // On a fresh slot this password would be refused with "User already exists". That it succeeds
  // here shows that the settings are not looked at again once the slot holds a service.
  const AuthService second = service(settings("another password"));
  EXPECT_EQ(second.enforcer(), first.enforcer()) << "the slot is built once";
  EXPECT_EQ(stored("$creds/admin"), record_bytes);
}

TEST_F(AuthServiceTest, RestartWithTheSamePasswordWritesNothing) {
  service();
  const auto before = stored("$creds/admin");
  const SharedState next = restarted();
  // The new slot forces a full build, which finds the record of the first one. Identical bytes
  // afterwards mean that neither salt nor hash was replaced.
  auto rebuilt = run(get_auth_service(next, settings()));
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  EXPECT_EQ(stored("$creds/admin"), before);
}

// The settings are read once per process and nothing else writes the stored credential, so a
// failure of this kind cannot heal: it is remembered, and later callers get it at once,
// without a build. (Here a later caller even brings the stored password, which a new build
// would accept.)
TEST_F(AuthServiceTest, AFailureThatCannotHealIsRememberedForGood) {
  // Built only to get a valid credential record into the database; the copy taken next lets the
  // cases damage the record and put it back.
  service();
  const std::optional<std::string> credential = stored("$creds/admin");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string failure;
  };
  const Case cases[] = {
      {"another password", [] {}, "User already exists"},
      {"a record that does not decode", [this] { put("$creds/admin", "\x24short"); }, "failed to deserialise policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the valid record, which arrange may then overwrite.
    put("$creds/admin", *credential);
    c.arrange();
    const SharedState next = restarted();
    auto refused = run(get_auth_service(next, settings("not the stored one")));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.failure);
    // From here on the valid record and the right password are both in place, so a new build would
    // succeed. Getting the old failure three times therefore shows that no build was run.
    put("$creds/admin", *credential);
    for (int later = 0; later < 3; ++later) {
      auto again = run(get_auth_service(next, settings()));
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error(), c.failure);
    }
    // try_read gives nothing if the lock cannot be had at once, and value() would then throw; no
    // task is running by now, so the lock is free.
    EXPECT_FALSE(next.auth->content.try_read().value()->service.has_value());
  }
}

// A storage failure can heal: within kAuthRetryInterval of it callers get it at once; the
// first caller after that builds again.
TEST(AuthServiceRetry, AStorageFailureIsTriedAgainAtMostOnceAnInterval) {
  testing::FaultyDb db;
  ASSERT_TRUE(db.ok());
  runtime::Runtime rt(1);
  // The slot's clock reads this variable by reference, so adding to it moves time for the slot
  // without sleeping. It is declared before the state and so outlives the slot that reads it.
  auto now = std::chrono::steady_clock::now();
  const SharedState state{db.storage(), std::make_shared<AuthSlot>([&now] { return now; }), nullptr};
  auto obtain = [&] { return rt.block_on(get_auth_service(state, settings())); };

  db.fail_writes();  // the new credential record cannot be written
  auto failed = obtain();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to insert in vorl");
  db.heal();
  // One millisecond short of the interval: the last moment at which the remembered failure must
  // still be returned.
  now += kAuthRetryInterval - std::chrono::milliseconds(1);
  auto remembered = obtain();
  ASSERT_FALSE(remembered.ok()) << "tried again before the interval passed";
  EXPECT_EQ(remembered.error(), "Failed to insert in vorl");
  // Writes work again by now, so a build would have left the record behind; its absence proves
  // that the answer came from memory.
  EXPECT_FALSE(db.storage().get(b("$creds/admin")).value().has_value());

  // Exactly kAuthRetryInterval has now passed since the failure, so this also fixes the boundary:
  // the full interval is enough, and nothing beyond it is needed.
  now += std::chrono::milliseconds(1);
  auto built = obtain();
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_TRUE(db.storage().get(b("$creds/admin")).value().has_value());
  // A successful build has to clear the remembered failure, not just add the service next to it.
  EXPECT_FALSE(state.auth->content.try_read().value()->failure.has_value());
}

// Requests use the built service in place, without the slot's lock: there is none to use
// until a build has succeeded, and then it is the very service every copy shares.
TEST(AuthServiceRetry, TheBuiltServiceIsUsableInPlaceOnlyOnceABuildSucceeded) {
  testing::FaultyDb db;
  ASSERT_TRUE(db.ok());
  runtime::Runtime rt(1);
  auto now = std::chrono::steady_clock::now();
  const SharedState state{db.storage(), std::make_shared<AuthSlot>([&now] { return now; }), nullptr};
  EXPECT_EQ(built_auth_service(state), nullptr);
  db.fail_writes();
  // Leaves a remembered failure in the slot, so the next check covers a slot that was tried and
  // not merely one that is untouched.
  ASSERT_FALSE(rt.block_on(get_auth_service(state, settings())).ok());
  EXPECT_EQ(built_auth_service(state), nullptr) << "a failed build left a service to use";
  db.heal();
  now += kAuthRetryInterval;
  auto built = rt.block_on(get_auth_service(state, settings()));
  ASSERT_TRUE(built.ok()) << built.error();
  const AuthService* in_place = built_auth_service(state);
  ASSERT_NE(in_place, nullptr);
  // Compares addresses: the pointer must lead to the object inside the slot, not to a copy of it.
  // The read lock taken here ends with the statement, while the pointer stays usable.
  EXPECT_EQ(in_place, &*state.auth->content.try_read().value()->service);
  EXPECT_EQ(in_place->enforcer(), built->enforcer());
  // A state without a slot is answered with null, just like a slot with nothing built.
  EXPECT_EQ(built_auth_service(SharedState{db.storage(), nullptr, nullptr}), nullptr);
}

TEST_F(AuthServiceTest, WithoutAdminPasswordNoCredentialIsWrittenAndAdminLoginIsRefused) {
  const AuthService auth = service(settings(std::nullopt));
  EXPECT_FALSE(stored("$creds/admin"));
  auto login = run(auth.authenticate("admin", ""));
  ASSERT_FALSE(login.ok());
  // The empty password does not match a missing one: the failure is the same as for an unknown
  // name, not "Invalid password".
  EXPECT_EQ(login.error(), "User not found");
}

// The record of the first start is still stored and the password given is the right one. Login is
// refused all the same, because it depends on the settings of the current process and not on the
// record alone.
TEST_F(AuthServiceTest, RecordFromAnEarlierStartIsRefusedWithoutAdminPassword) {
  service();
  const SharedState next = restarted();
  auto auth = run(get_auth_service(next, settings(std::nullopt)));
  ASSERT_TRUE(auth.ok());
  auto login = run(auth->authenticate("admin", std::string(kPassword)));
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error(), "User not found");
}

TEST_F(AuthServiceTest, StoredAdminRecordThatDoesNotDecodeFailsTheBuild) {
  // Has to be planted before the first build of this slot, since a slot that is already built does
  // not read the record again.
  put("$creds/admin", "\x24short");
  auto built = run(get_auth_service(*state_, settings()));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "failed to deserialise policy");
}

TEST_F(AuthServiceTest, BuildFailsWhenTheSlotIsMissing) {
  const SharedState broken{state_->database, nullptr, nullptr};
  EXPECT_FALSE(run(get_auth_service(broken, settings())).ok());
}

// ---- authentication ----------------------------------------------------------------------

TEST_F(AuthServiceTest, AuthenticationFailuresInOrder) {
  const AuthService auth = service();
  auto record = [](std::string salt, std::string hash) { return keys::CredentialRecord{salt, hash}.encode(); };
  const std::string good_salt = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Salt and hash alone take 36 + 43 = 79 bytes, so the 50 bytes kept here cannot hold a whole
  // record.
  put("$creds/cut", record(good_salt, std::string(43, 'x')).substr(0, 50));
  // This record and the next one decode well but carry unusable salts, and the two fail
  // differently: 6 characters give "Failed to hash password", 37 give "Invalid salt".
  put("$creds/shortsalt", record("abcdef", std::string(43, 'x')));
  put("$creds/paddedsalt", record(std::string(37, 's'), std::string(43, 'x')));
  // A valid record for a name that no token can carry (not UTF-8).
  put("$creds/\xff", record(good_salt, hash_password("pw", good_salt).value()));
  // The rows follow a login from step to step: finding the record, decoding it, hashing,
  // comparing, making the token. "Admin" shows that names are case-sensitive, and the last row
  // brings the right password, so that it gets as far as the token.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"anon", "x", "User not found"},
      {"", "x", "User not found"},
      {"Admin", std::string(kPassword), "User not found"},
      {"cut", "x", "failed to deserialise policy"},
      {"shortsalt", "x", "Failed to hash password"},
      {"paddedsalt", "x", "Invalid salt"},
      {"admin", "wrong", "Invalid password"},
      {"admin", "", "Invalid password"},
      {"\xff", "pw", "Failed to generate token"},
  };
  for (const auto& [name, password, failure] : cases) {
    auto login = run(auth.authenticate(name, password));
    ASSERT_FALSE(login.ok()) << name;
    EXPECT_EQ(login.error(), failure) << name;
  }
}

TEST_F(AuthServiceTest, TokenOfASuccessfulLoginValidatesOnAnyCopy) {
  const AuthService auth = service();
  // Taken before the login, so the lower bound on the expiry holds even if the clock moves on to
  // the next second meanwhile.
  const auto before = unix_time_seconds();
  auto token = run(auth.authenticate("admin", std::string(kPassword)));
  ASSERT_TRUE(token.ok()) << token.error();
  auto claims = check_token(*token, kSecret, unix_time_seconds());
  ASSERT_TRUE(claims.ok());
  EXPECT_GE(claims->exp, before + kTokenLifetimeSeconds);
  const AuthService copy = service();
  auto user = run(copy.validate_token(*token));
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(*user, "admin");
  // One extra character at the end is enough to make the token invalid. The token is moved from
  // here, so it must not be used after this.
  auto forged = run(copy.validate_token(std::move(token).value() + "x"));
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error(), "Invalid JWT");
}

// ---- decisions and grants ----------------------------------------------------------------

TEST_F(AuthServiceTest, AdminIsAllowedEverythingWithoutRules) {
  const AuthService auth = service();
  for (Action action : {Action::Create, Action::Read, Action::Write, Action::Rename}) {
    EXPECT_TRUE(allowed(auth, User::admin(), any_topic(), action));
    EXPECT_TRUE(allowed(auth, User::admin(), topic("t"), action));
  }
  // No stored rule stands behind the answers above: the admin's rights come from being the admin.
  EXPECT_EQ(policy_keys(), 0u);
}

TEST_F(AuthServiceTest, CreateOnAnyTopicNeedsItsRuleWhateverTheNamespace) {
  const AuthService auth = service();
  EXPECT_FALSE(allowed(auth, User::anonymous(), any_topic(), Action::Create));
  ASSERT_TRUE(run(auth.add_policy(User::admin(), User::anonymous(), any_topic(), Action::Create)).ok());
  EXPECT_TRUE(allowed(auth, User::anonymous(), any_topic(), Action::Create));
  // The grant was made in the default namespace, yet it covers another one too: for Create on any
  // topic the namespace plays no part.
  EXPECT_TRUE(allowed(auth, User::anonymous(), Object::any_topic("other"), Action::Create));
  EXPECT_FALSE(allowed(auth, User::named("alice"), any_topic(), Action::Create));
}

TEST_F(AuthServiceTest, OwnerOfANewTopicHoldsItsSixRightsAndNothingElse) {
  const AuthService auth = service();
  grant_owner(auth, User::anonymous(), topic("orders"));
  for (Action action : kOwnerActions) EXPECT_TRUE(allowed(auth, User::anonymous(), topic("orders"), action));
  EXPECT_FALSE(allowed(auth, User::anonymous(), topic("orders"), Action::Create));
  EXPECT_FALSE(allowed(auth, User::anonymous(), topic("invoices"), Action::Write));
  EXPECT_FALSE(allowed(auth, User::named("alice"), topic("orders"), Action::Write));
  // Six rights at two keys each; the refused checks above stored nothing.
  EXPECT_EQ(policy_keys(), 12u);
}

TEST_F(AuthServiceTest, RepeatedGrantIsReportedAsAlreadyStored) {
  const AuthService auth = service();
  ASSERT_TRUE(run(auth.add_policy(User::admin(), User::anonymous(), topic("t"), Action::Write)).ok());
  auto again = run(auth.add_policy(User::admin(), User::anonymous(), topic("t"), Action::Write));
  ASSERT_FALSE(again.ok());
  // The kind matters here: a failure of the store carries the very same text, so the text alone
  // could not tell the two apart.
  EXPECT_EQ(again.error(), (PolicyError{Kind::kAlreadyStored, "Failed to add policy because of engine logic"}));
  EXPECT_EQ(policy_keys(), 2u);
}

TEST_F(AuthServiceTest, NamedActorGrantsOnlyWhatItMayDo) {
  const AuthService auth = service();
  ASSERT_TRUE(run(auth.add_policy(User::admin(), User::named("alice"), topic("t"), Action::Read)).ok());
  EXPECT_TRUE(run(auth.add_policy(User::named("alice"), User::named("bob"), topic("t"), Action::Read)).ok());
  EXPECT_TRUE(allowed(auth, User::named("bob"), topic("t"), Action::Read));
  // Each pair differs from what alice holds in one respect, first the action and then the topic,
  // so both have to match for her to pass a right on.
  for (auto [object, action] : {std::pair{topic("t"), Action::Write}, std::pair{topic("u"), Action::Read}}) {
    auto refused = run(auth.add_policy(User::named("alice"), User::named("bob"), object, action));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (PolicyError{Kind::kNotAllowed, "Actor not allowed to add permission"}));
  }
  // Two grants went through, one by the admin and one by alice, at two keys each; the refused ones
  // left nothing behind.
  EXPECT_EQ(policy_keys(), 4u);
}

TEST_F(AuthServiceTest, RoleLinkGrantsItsRoleButNotTheRolesOfTheRole) {
  const AuthService auth = service();
  // Links are written straight to the database, as $rbac/g/<member>/r/<role> with an empty value.
  // The service is already built at this point, so it has to pick them up when it decides, not
  // when it is built.
  put("$rbac/g/alice/r/editors", "");
  put("$rbac/g/editors/r/chiefs", "");
  ASSERT_TRUE(run(auth.add_policy(User::admin(), User::named("editors"), topic("t"), Action::Write)).ok());
  ASSERT_TRUE(run(auth.add_policy(User::admin(), User::named("chiefs"), topic("t"), Action::Delete)).ok());
  EXPECT_TRUE(allowed(auth, User::named("alice"), topic("t"), Action::Write));
  // The chain is alice, editors, chiefs. Delete belongs to chiefs, two links away from alice, so
  // she does not get it, while editors, one link away, does.
  EXPECT_FALSE(allowed(auth, User::named("alice"), topic("t"), Action::Delete));
  EXPECT_TRUE(allowed(auth, User::named("editors"), topic("t"), Action::Delete));
}

TEST_F(AuthServiceTest, TwoThousandTopicsOfAnonStayWritable) {
  const AuthService auth = service();
  ASSERT_TRUE(run(auth.add_policy(User::admin(), User::anonymous(), any_topic(), Action::Create)).ok());
  constexpr int kTopics = 2000;
  for (int i = 0; i < kTopics; ++i) {
    const Object t = topic("topic-" + std::to_string(i));
    // Asked again before each topic, so the create right is checked while the rules of anon grow
    // to 2000 * 6 = 12000.
    ASSERT_TRUE(allowed(auth, User::anonymous(), any_topic(), Action::Create)) << i;
    grant_owner(auth, User::anonymous(), t);
    ASSERT_TRUE(allowed(auth, User::anonymous(), t, Action::Write)) << "right after the grant of topic " << i;
  }
  // A second pass after all the grants: the check inside the first loop sees only the newest topic
  // and would miss an older rule lost later on.
  for (int i = 0; i < kTopics; ++i) {
    ASSERT_TRUE(allowed(auth, User::anonymous(), topic("topic-" + std::to_string(i)), Action::Write)) << i;
  }
}

TEST_F(AuthServiceTest, RefusedNamesAreErrorsThatNeverReachTheEnforcerOrStorage) {
  const AuthService auth = service();
  struct Case {
    User user;
    Object object;
    std::string failure;
  };
  // The last row uses the admin on purpose: having every right does not spare it the check of the
  // topic name.
  const std::vector<Case> cases{
      {User::named(""), topic("t"), "User cannot be empty"},
      {User::named("a:b"), topic("t"), "User cannot contain forbidden patterns"},
      {User::named("a/b"), topic("t"), "User cannot contain forbidden patterns"},
      {User::named("/"), any_topic(), "User cannot contain forbidden patterns"},
      {User::anonymous(), topic("a/b"), "Invalid topic name: a/b"},
      {User::admin(), topic("a/b"), "Invalid topic name: a/b"},
  };
  // Holding the enforcer lock: an operation that reached it would never finish.
  auto held = auth.enforcer()->try_write();
  ASSERT_TRUE(held);
  for (const auto& c : cases) {
    // Runs on the test thread with a time limit instead of through run(), which would block
    // forever if an operation waited for the held lock. With run_for, such an operation just
    // leaves its optional empty, and the assertion below reports it.
    boost::asio::io_context io;
    std::optional<Expected<bool, std::string>> decision;
    std::optional<Expected<void, PolicyError>> as_actor, as_subject;
    // Takes the task by value, so the coroutine owns it while it runs, and captures nothing, so it
    // does not depend on the lambda object. The slot is a reference and must outlive the run.
    const auto settle = [](auto task, auto& slot) -> Task<void> { slot.emplace(co_await std::move(task)); };
    boost::asio::co_spawn(io, settle(auth.authorize(c.user, c.object, Action::Write), decision), boost::asio::detached);
    boost::asio::co_spawn(io, settle(auth.add_policy(c.user, User::anonymous(), c.object, Action::Write), as_actor),
                          boost::asio::detached);
    // The same name is now the one receiving the right, with the admin granting it: a bad name has
    // to be refused on either side.
    boost::asio::co_spawn(io, settle(auth.add_policy(User::admin(), c.user, c.object, Action::Write), as_subject),
                          boost::asio::detached);
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(decision && as_actor && as_subject) << c.failure;
    ASSERT_FALSE(decision->ok());
    EXPECT_EQ(decision->error(), c.failure);
    for (const auto* grant : {&*as_actor, &*as_subject}) {
      ASSERT_FALSE(grant->ok());
      EXPECT_EQ(grant->error(), (PolicyError{Kind::kRefused, c.failure}));
    }
  }
  held.reset();
  EXPECT_EQ(policy_keys(), 0u);
}

// A decision as a text, to compare: "allowed", "not allowed" or the failure.
std::string answer_text(const Expected<bool, std::string>& decision) {
  if (!decision.ok()) return "failed: " + decision.error();
  return *decision ? "allowed" : "not allowed";
}

// The decision made at once answers as the awaited one does, and never waits: while the
// enforcer lock is held it answers only what needs no decision (refused names, the admin).
TEST_F(AuthServiceTest, DecisionAtOnceAnswersAsTheAwaitedOneOrNotAtAll) {
  const AuthService auth = service();
  // Needed by the rows for alice below: she has no rule of her own and gets Write through editors.
  put("$rbac/g/alice/r/editors", "");
  ASSERT_TRUE(run(auth.add_policy(User::admin(), User::named("editors"), topic("t"), Action::Write)).ok());
  grant_owner(auth, User::anonymous(), topic("t"));
  // Names on either side of the length up to which a check builds its texts in place.
  const std::string long_topic(41, 'l'), longer_topic(300, 'm'), long_user(90, 'u');
  grant_owner(auth, User::anonymous(), topic(long_topic));
  grant_owner(auth, User::named(long_user), topic(longer_topic));
  struct Case {
    const char* name;
    User user;
    Object object;
    Action action;
    // True where the answer has to come from the enforcer and so needs its lock; false where the
    // names alone settle it.
    bool needs_decision;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"its own rule", User::anonymous(), topic("t"), Action::Write, true, "allowed"},
      {"its own rule on a long topic", User::anonymous(), topic(long_topic), Action::Write, true, "allowed"},
      {"a long topic's neighbour", User::anonymous(), topic(long_topic + "x"), Action::Write, true, "not allowed"},
      {"a long user's own rule", User::named(long_user), topic(longer_topic), Action::Rename, true, "allowed"},
      {"a long user's other topic", User::named(long_user), topic(long_topic), Action::Rename, true, "not allowed"},
      {"no rule", User::anonymous(), topic("u"), Action::Write, true, "not allowed"},
      {"no create rule", User::anonymous(), any_topic(), Action::Create, true, "not allowed"},
      {"through its role", User::named("alice"), topic("t"), Action::Write, true, "allowed"},
      {"the role has no such rule", User::named("alice"), topic("t"), Action::Read, true, "not allowed"},
      {"the admin", User::admin(), topic("t"), Action::Delete, false, "allowed"},
      {"a refused name", User::named("a:b"), topic("t"), Action::Write, false,
       "failed: User cannot contain forbidden patterns"},
      {"a refused topic", User::anonymous(), topic("a/b"), Action::Write, false, "failed: Invalid topic name: a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string awaited = answer_text(run(auth.authorize(c.user, c.object, c.action)));
    EXPECT_EQ(awaited, c.answer);
    const auto at_once = auth.try_authorize(c.user, c.object, c.action);
    ASSERT_TRUE(at_once);
    EXPECT_EQ(answer_text(*at_once), awaited);
    // Once more: this decision reuses what the last one loaded, and must not see it.
    const auto again = auth.try_authorize(c.user, c.object, c.action);
    ASSERT_TRUE(again);
    EXPECT_EQ(answer_text(*again), awaited);

    // Lives until the end of this loop pass. It must be released before the next row, whose
    // awaited decision would otherwise wait for it without end.
    auto held = auth.enforcer()->try_write();
    ASSERT_TRUE(held);
    const auto while_held = auth.try_authorize(c.user, c.object, c.action);
    // Under the held lock, an empty result is the right answer for a row that needs a decision:
    // the caller is then expected to await authorize instead.
    EXPECT_EQ(while_held.has_value(), !c.needs_decision);
    if (while_held) {
      EXPECT_EQ(answer_text(*while_held), awaited);
    }
  }
}

TEST_F(AuthServiceTest, RuleWithSlashInTheNamespaceIsRefusedByTheStore) {
  const AuthService auth = service();
  auto grant = run(auth.add_policy(User::admin(), User::anonymous(), Object::topic("a/b", "t"), Action::Read));
  ASSERT_FALSE(grant.ok());
  // The slash in the namespace passes the name checks, which would have given kRefused, and is
  // stopped only when the rule is to be stored. The text equals that of a repeated grant, so the
  // kind is what counts.
  EXPECT_EQ(grant.error(), (PolicyError{Kind::kStoreFailed, "Failed to add policy because of engine logic"}));
  EXPECT_EQ(policy_keys(), 0u);
  // Later checks of the subject still load.
  EXPECT_FALSE(allowed(auth, User::anonymous(), topic("t"), Action::Read));
}

// ---- concurrency -------------------------------------------------------------------------

class AuthServiceConcurrency : public AuthServiceTest {};

TEST_F(AuthServiceConcurrency, ConcurrentFirstCallsBuildOnce) {
  constexpr int kCallers = 12;
  // One element per task, sized up front: each task writes its own index only, so the vector needs
  // no lock.
  std::vector<std::optional<AuthService>> got(kCallers);
  std::atomic<int> failures{0};
  run([](runtime::Executor ex, const SharedState& state, std::vector<std::optional<AuthService>>& results,
         std::atomic<int>& failed) -> Task<void> {
    std::vector<runtime::JoinHandle> joins;
    for (int i = 0; i < kCallers; ++i) {
      joins.push_back(runtime::spawn(ex, [&state, &results, &failed, i]() -> Task<void> {
        auto built = co_await get_auth_service(state, settings());
        if (built.ok()) results[i].emplace(std::move(built).value());
        else failed.fetch_add(1);
      }));
    }
    // All tasks must have ended before the coroutine returns, because they write through
    // references to locals of the test.
    for (auto& join : joins) co_await join.join();
  }(rt_.executor(), *state_, got, failures));
  EXPECT_EQ(failures.load(), 0);
  // Collects the distinct enforcer addresses; a second build would show up as a second address.
  std::set<const void*> enforcers;
  for (const auto& s : got) {
    ASSERT_TRUE(s);
    enforcers.insert(s->enforcer().get());
  }
  EXPECT_EQ(enforcers.size(), 1u);
  auto record = keys::decode_credentials(stored("$creds/admin").value());
  ASSERT_TRUE(record.ok());
  // Salt and hash must belong together, which would not hold if two builds had mixed their writes.
  EXPECT_EQ(record->password_hash, hash_password(kPassword, record->salt).value());
}

TEST_F(AuthServiceConcurrency, ConcurrentGrantsOfOneRuleStoreItOnceAndReportTheRestAsStored) {
  const AuthService auth = service();
  constexpr int kGranters = 16;
  std::atomic<int> added{0}, already{0}, other{0};
  run([](runtime::Executor ex, AuthService svc, std::atomic<int>& n_added, std::atomic<int>& n_already,
         std::atomic<int>& n_other) -> Task<void> {
    std::vector<runtime::JoinHandle> joins;
    for (int i = 0; i < kGranters; ++i) {
      // Each task holds its own copy of the service, but the copies share one enforcer, so all the
      // grants compete for the same lock.
      joins.push_back(runtime::spawn(ex, [svc, &n_added, &n_already, &n_other]() -> Task<void> {
        auto granted = co_await svc.add_policy(User::admin(), User::anonymous(), topic("t"), Action::Write);
        if (granted.ok()) n_added.fetch_add(1);
        else if (granted.error().kind == Kind::kAlreadyStored) n_already.fetch_add(1);
        else n_other.fetch_add(1);
      }));
    }
    for (auto& join : joins) co_await join.join();
  }(rt_.executor(), auth, added, already, other));
  // Of 16 equal grants one is added and 15 are reported as stored, and a single rule, two keys, is
  // left.
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(already.load(), kGranters - 1);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(policy_keys(), 2u);
}

TEST_F(AuthServiceConcurrency, ChecksAndGrantsOnManyTopicsAgreeWithWhatWasGranted) {
  const AuthService auth = service();
  constexpr int kTasks = 8, kTopicsEach = 25;
  std::atomic<int> wrong{0};
  run([](runtime::Executor ex, AuthService svc, std::atomic<int>& n_wrong) -> Task<void> {
    std::vector<runtime::JoinHandle> joins;
    for (int t = 0; t < kTasks; ++t) {
      joins.push_back(runtime::spawn(ex, [svc, &n_wrong, t]() -> Task<void> {
        const User owner = User::named("user" + std::to_string(t));
        for (int i = 0; i < kTopicsEach; ++i) {
          // The task number is part of the name, as in "3-7" for the eighth topic of task 3, so no
          // two tasks share a topic and the check before the grants must say no.
          const Object mine = topic(std::to_string(t) + "-" + std::to_string(i));
          // Half the tasks decide at once when the lock is free, as the topic engine does,
          // racing with the decisions and grants the others queue on it.
          const auto check = [&svc, t](const User& user, const Object& object) -> Task<Expected<bool, std::string>> {
            if (t % 2 == 0) {
              // An empty result means the lock was not free; the check then falls through to the
              // awaited decision.
              if (auto at_once = svc.try_authorize(user, object, Action::Write)) co_return std::move(*at_once);
            }
            co_return co_await svc.authorize(user, object, Action::Write);
          };
          auto before = co_await check(owner, mine);
          // A failed decision counts as wrong too, here and in the checks below, so errors cannot
          // pass as a "no".
          if (!before.ok() || *before) n_wrong.fetch_add(1);
          for (Action action : kOwnerActions) {
            if (!(co_await svc.add_policy(User::admin(), owner, mine, action)).ok()) n_wrong.fetch_add(1);
          }
          auto after = co_await check(owner, mine);
          if (!after.ok() || !*after) n_wrong.fetch_add(1);
          // Another task's owner never gets this topic.
          const User stranger_user = User::named("user" + std::to_string((t + 1) % kTasks));
          auto stranger = co_await check(stranger_user, mine);
          if (!stranger.ok() || *stranger) n_wrong.fetch_add(1);
        }
      }));
    }
    for (auto& join : joins) co_await join.join();
  }(rt_.executor(), auth, wrong));
  EXPECT_EQ(wrong.load(), 0);
  // 8 tasks * 25 topics * 6 rights * 2 keys = 2400; a lost or doubled write would change the
  // total.
  EXPECT_EQ(policy_keys(), std::size_t{kTasks} * kTopicsEach * kOwnerActions.size() * 2);
}

}  // namespace
}  // namespace tallowbrine
