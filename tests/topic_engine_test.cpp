#include "engine/topic_engine.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "auth/auth_service.h"
#include "engine/topic_repository.h"
#include "keys/topic.h"
#include "runtime/task.h"
#include "runtime/yield.h"
#include "tasks/cron_queue.h"
#include "temp_db.h"

namespace tallowbrine::engine {

// Failures print their debug form instead of their bytes.
void PrintTo(const EngineError& error, std::ostream* out) { *out << error.debug(); }

namespace {

namespace asio = boost::asio;
using runtime::Task;

constexpr std::string_view kNs = keys::kDefaultNamespace;

template <typename T>
T run_coroutine(Task<T> task) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  auto store = [](Task<T> inner, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(inner)); };
  asio::co_spawn(io, store(std::move(task), result), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

using storage::bytes_of;

// Access control as a set of rules; the admin user may do everything. Grants can be made to
// fail from a given one on.
class FakeAccess final : public TopicAccess {
 public:
  using Rule = std::tuple<std::string, std::string, Action>;  // subject, object, action

  Task<Expected<bool, std::string>> authorize(const User& user, const Object& object, Action action) const override {
    co_return decide(user, object, action);
  }
  std::optional<Expected<bool, std::string>> try_authorize(const User& user, const Object& object,
                                                           Action action) const override {
    if (!at_once) return std::nullopt;
    return decide(user, object, action);
  }
  Expected<bool, std::string> decide(const User& user, const Object& object, Action action) const {
    std::lock_guard lock(mutex_);
    asked.push_back({subject(user), policy_object_text(object), action});
    if (fail_checks_of && *fail_checks_of == action) return unexpected(std::string("policies \"unreadable\""));
    if (user.kind() == User::Kind::Admin) return true;
    return rules.count({subject(user), policy_object_text(object), action}) > 0;
  }

  Task<Expected<void, std::string>> grant(const User&, const User& who, const Object& object,
                                          Action action) const override {
    std::lock_guard lock(mutex_);
    if (fail_grants_from && granted.size() + 1 >= *fail_grants_from) co_return unexpected(std::string("store \"down\""));
    granted.push_back({subject(who), policy_object_text(object), action});
    rules.insert(granted.back());
    co_return Expected<void, std::string>();
  }

  void allow_anonymous_create() { rules.insert({"anon", "topic-any", Action::Create}); }

  static std::string subject(const User& user) {
    switch (user.kind()) {
      case User::Kind::Admin: return "admin";
      case User::Kind::Anonymous: return "anon";
      case User::Kind::Named: return user.name();
    }
    return {};
  }

  mutable std::mutex mutex_;
  mutable std::set<Rule> rules;
  mutable std::vector<Rule> granted;
  mutable std::vector<Rule> asked;
  std::optional<std::size_t> fail_grants_from;  // 1: the first grant fails
  std::optional<Action> fail_checks_of;          // checks of this action fail (storage)
  bool at_once = false;                          // checks are answered without a wait
};

class TopicEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    storage_ = &db_.storage();
  }

  Expected<std::uint64_t, EngineError> post(std::string topic, std::string body, User user = User::anonymous()) {
    return run_coroutine(post_message(*storage_, access_, kNs, std::move(topic), std::move(body), user));
  }
  Expected<std::string, EngineError> take(std::string_view topic) { return take_next_message(*storage_, kNs, topic); }
  bool has(std::string_view key) { return storage_->get(bytes_of(key)).value().has_value(); }
  std::size_t stored() { return storage_->scan(bytes_of(""), bytes_of(""), 100000).value().size(); }

  testing::TempDb db_{"topic_engine_test"};
  const storage::Storage* storage_ = nullptr;
  FakeAccess access_;
};

const EngineError kNoMessage = EngineError::invalid_offset("Tried to retrieve message with invalid offset");

TEST_F(TopicEngineTest, FreshDatabaseRefusesCreationAndStoresNothing) {
  auto posted = post("orders", "hello");
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error(), EngineError::authorisation_error("Not allowed to create topic"));
  EXPECT_EQ(stored(), 0u);
  EXPECT_TRUE(access_.granted.empty());
}

TEST_F(TopicEngineTest, FirstPostGrantsTheOwnerRightsThenWritesMarkerAndMessage) {
  access_.allow_anonymous_create();
  EXPECT_EQ(post("orders", "a").value(), 1u);
  const std::vector<FakeAccess::Rule> owner = {
      {"anon", "topic:default-namespace:orders", Action::Read},   {"anon", "topic:default-namespace:orders", Action::Update},
      {"anon", "topic:default-namespace:orders", Action::Delete}, {"anon", "topic:default-namespace:orders", Action::List},
      {"anon", "topic:default-namespace:orders", Action::Rename}, {"anon", "topic:default-namespace:orders", Action::Write},
  };
  EXPECT_EQ(access_.granted, owner);
  EXPECT_TRUE(has(keys::topic_key(kNs, "orders")));
  EXPECT_EQ(post("orders", "b").value(), 2u);
  EXPECT_EQ(access_.granted.size(), 6u);  // an existing topic grants nothing

  // FIFO; then empty; then offsets start again at 1.
  EXPECT_EQ(take("orders").value(), "a");
  EXPECT_EQ(post("orders", "c").value(), 3u);
  EXPECT_EQ(take("orders").value(), "b");
  EXPECT_EQ(take("orders").value(), "c");
  EXPECT_EQ(take("orders").error(), kNoMessage);
  EXPECT_EQ(post("orders", "d").value(), 1u);
  EXPECT_TRUE(has(keys::topic_key(kNs, "orders")));  // taking leaves the marker
}

TEST_F(TopicEngineTest, AdminCreationIsAskedOfTheAnonymousUser) {
  auto refused = post("news", "x", User::admin());
  EXPECT_EQ(refused.error(), EngineError::authorisation_error("Not allowed to create topic"));
  // The admin's own write check passes at once; the creation check is the anonymous user's.
  const std::vector<FakeAccess::Rule> asked = {{"admin", "topic:default-namespace:news", Action::Write},
                                               {"anon", "topic-any", Action::Create}};
  EXPECT_EQ(access_.asked, asked);
  access_.allow_anonymous_create();
  EXPECT_EQ(post("news", "x", User::admin()).value(), 1u);
  // A named user needs its own write right on an existing topic.
  EXPECT_EQ(post("news", "y", User::named("bob")).error(), EngineError::authorisation_error("Not allowed to post"));
}

// The marker is read only for a topic without messages: a topic that holds one has its
// marker (a message is written only after it), so a post to it asks nothing but the write.
TEST_F(TopicEngineTest, PostToATopicWithMessagesAsksOnlyTheWriteCheck) {
  access_.allow_anonymous_create();
  ASSERT_EQ(post("orders", "a").value(), 1u);
  // Take the marker away behind the engine's back: a post that read it would create the
  // topic again, with a creation check and six grants.
  ASSERT_TRUE(storage_->remove(bytes_of(keys::topic_key(kNs, "orders"))).ok());
  access_.asked.clear();
  EXPECT_EQ(post("orders", "b").value(), 2u);
  EXPECT_EQ(access_.asked,
            (std::vector<FakeAccess::Rule>{{"anon", "topic:default-namespace:orders", Action::Write}}));
  EXPECT_EQ(access_.granted.size(), 6u);
  EXPECT_FALSE(has(keys::topic_key(kNs, "orders")));

  // Without messages the marker decides again.
  ASSERT_TRUE(take("orders").ok());
  ASSERT_TRUE(take("orders").ok());
  EXPECT_EQ(post("orders", "c").value(), 1u);
  EXPECT_TRUE(has(keys::topic_key(kNs, "orders")));
  EXPECT_EQ(access_.granted.size(), 12u);
}

TEST_F(TopicEngineTest, FailedGrantLeavesNoMarkerSoTheNextPostCreatesAgain) {
  access_.allow_anonymous_create();
  access_.fail_grants_from = 3;
  EXPECT_EQ(post("orders", "a").error(), EngineError::authorisation_error("Failed to set policy"));
  EXPECT_FALSE(has(keys::topic_key(kNs, "orders")));
  EXPECT_EQ(take("orders").error(), kNoMessage);
  access_.fail_grants_from.reset();
  EXPECT_EQ(post("orders", "a").value(), 1u);
  EXPECT_TRUE(has(keys::topic_key(kNs, "orders")));
}

// A check that cannot be made (the policies cannot be read) is no refusal: the post fails with
// the internal error the relay answers 500, and what the check guards is not written.
TEST_F(TopicEngineTest, AFailedCheckIsAnInternalErrorNotARefusal) {
  const EngineError failed = EngineError::internal_engine_error(kAuthorisationFailed);
  access_.allow_anonymous_create();
  access_.fail_checks_of = Action::Create;
  EXPECT_EQ(post("orders", "a").error(), failed);
  EXPECT_EQ(stored(), 0u);
  EXPECT_TRUE(access_.granted.empty());

  access_.fail_checks_of = Action::Write;
  EXPECT_EQ(post("orders", "a").error(), failed);  // created, then the write check fails
  EXPECT_EQ(post("orders", "b").error(), failed);  // an existing topic
  EXPECT_EQ(take("orders").error(), kNoMessage);
  access_.fail_checks_of.reset();
  EXPECT_EQ(post("orders", "c").value(), 1u);
}

// Checks answered at once (access control's lock free) lead to the same posts, asking the
// same checks in the same order, as checks that are awaited.
TEST_F(TopicEngineTest, ChecksAnsweredAtOnceDecideAsAwaitedOnes) {
  std::vector<std::vector<FakeAccess::Rule>> asked;
  for (bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "at once" : "awaited");
    const std::string topic = at_once ? "now" : "later";
    FakeAccess access;
    access.at_once = at_once;
    const auto post_as = [&](std::string body, User user = User::anonymous()) {
      return run_coroutine(post_message(*storage_, access, kNs, topic, std::move(body), user));
    };
    EXPECT_EQ(post_as("a").error(), EngineError::authorisation_error("Not allowed to create topic"));
    access.allow_anonymous_create();
    EXPECT_EQ(post_as("a").value(), 1u);
    EXPECT_EQ(post_as("b").value(), 2u);
    EXPECT_EQ(post_as("c", User::named("bob")).error(), EngineError::authorisation_error("Not allowed to post"));
    access.fail_checks_of = Action::Write;
    EXPECT_EQ(post_as("d").error(), EngineError::internal_engine_error(kAuthorisationFailed));
    EXPECT_EQ(take(topic).value(), "a");
    EXPECT_EQ(take(topic).value(), "b");
    EXPECT_EQ(take(topic).error(), kNoMessage);
    // The checks, with the topic's object text named alike in both runs.
    const std::string object = "topic:default-namespace:" + topic;
    for (auto& rule : access.asked) {
      if (std::get<1>(rule) == object) std::get<1>(rule) = "topic";
    }
    asked.push_back(access.asked);
  }
  EXPECT_EQ(asked[0], asked[1]);
}

// A post made at once writes only where the whole post would, and leaves to the whole post
// (answering none, having written nothing) every case in which part of it could wait.
TEST_F(TopicEngineTest, APostMadeAtOnceAnswersOnlyWhenNothingOfItWaits) {
  const vorl::SharedBytes body(std::string_view("m"));
  FakeAccess access;
  access.allow_anonymous_create();
  access.at_once = true;
  // The answer as a text: "none", the offset, or the error.
  const auto at_once = [&](std::string_view topic, User user = User::anonymous()) -> std::string {
    auto answer = post_message_at_once(*storage_, access, kNs, topic, body, user);
    if (!answer) return "none";
    return answer->ok() ? std::to_string(answer->value()) : answer->error().debug();
  };
  const auto stored = [&] { return storage_->key_above(bytes_of("$")).value().has_value(); };

  // A topic not created yet: its creation grants rights, so the whole post makes it.
  EXPECT_EQ(at_once("new"), "none");
  EXPECT_FALSE(stored());
  EXPECT_TRUE(access.granted.empty());
  ASSERT_EQ(
      run_coroutine(post_message(*storage_, access, kNs, "new", vorl::SharedBytes(body), User::anonymous())).value(),
      1u);

  struct Case {
    const char* name;
    std::string topic;
    User user;
    bool checks_wait;
    std::string answer;
  };
  const Case cases[] = {
      {"existing topic", "new", User::anonymous(), false, "2"},
      {"check that must wait", "new", User::anonymous(), true, "none"},
      {"refused check (may predate a creation)", "new", User::named("bob"), false, "none"},
      {"topic name holding '/'", "a/b", User::anonymous(), false,
       EngineError::invalid_request(kInvalidTopicName).debug()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    access.at_once = !c.checks_wait;
    EXPECT_EQ(at_once(c.topic, c.user), c.answer);
  }
  access.at_once = true;
  access.fail_checks_of = Action::Write;
  EXPECT_EQ(at_once("new"), EngineError::internal_engine_error(kAuthorisationFailed).debug());
  access.fail_checks_of.reset();

  EXPECT_EQ(take("new").value(), "m");
  EXPECT_EQ(take("new").value(), "m");
  EXPECT_EQ(take("new").error(), kNoMessage);
  // An emptied topic keeps its marker: the next post needs nothing of the whole one.
  EXPECT_EQ(at_once("new"), "1");
  EXPECT_TRUE(has(keys::message_key(kNs, "new", 1)));
  EXPECT_EQ(access.granted.size(), std::size(kOwnerActions));
}

// A topic's keys are built in place up to a length and on the heap beyond it: names on
// either side of that keep their offsets and their order.
TEST_F(TopicEngineTest, TopicsOfEveryNameLengthKeepTheirOffsetsAndOrder) {
  access_.allow_anonymous_create();
  for (std::size_t length : {1u, 49u, 50u, 51u, 52u, 300u}) {
    SCOPED_TRACE(length);
    const std::string topic(length, 'n');
    const std::string other = topic + "o";
    EXPECT_EQ(post(topic, "1").value(), 1u);
    EXPECT_EQ(post(other, "x").value(), 1u);
    EXPECT_EQ(post(topic, "2").value(), 2u);
    EXPECT_TRUE(has(keys::message_key(kNs, topic, 2)));
    EXPECT_EQ(take(topic).value(), "1");
    EXPECT_EQ(take(topic).value(), "2");
    EXPECT_EQ(take(topic).error(), kNoMessage);
    EXPECT_EQ(take(other).value(), "x");
  }
}

TEST_F(TopicEngineTest, EmptyTopicTakesSeveralMessages) {
  access_.allow_anonymous_create();
  EXPECT_EQ(post("", "first").value(), 1u);
  EXPECT_EQ(post("", "second").value(), 2u);
  EXPECT_EQ(post("x", "other").value(), 1u);
  EXPECT_EQ(take("").value(), "first");
  EXPECT_EQ(take("").value(), "second");
  EXPECT_EQ(take("").error(), kNoMessage);
  EXPECT_EQ(take("x").value(), "other");
}

TEST_F(TopicEngineTest, TopicsDoNotSeeEachOthersMessages) {
  access_.allow_anonymous_create();
  // "a-b" sorts before "a" ("-" < "/"), and "a" is a prefix of "ab".
  for (const char* topic : {"a-b", "ab", "b"}) ASSERT_TRUE(post(topic, topic).ok());
  EXPECT_EQ(take("a").error(), kNoMessage);
  EXPECT_EQ(take("a-b").value(), "a-b");
  EXPECT_EQ(take("ab").value(), "ab");
  EXPECT_EQ(take("b").value(), "b");
}

TEST_F(TopicEngineTest, RefusedTopicNameAndExhaustedOffsetsFailCleanly) {
  access_.allow_anonymous_create();
  EXPECT_EQ(post("a/b", "x").error(), EngineError::invalid_request(kInvalidTopicName));
  EXPECT_EQ(stored(), 0u);
  EXPECT_TRUE(access_.asked.empty());

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(post("full", "one").ok());
  ASSERT_TRUE(take("full").ok());
  ASSERT_TRUE(storage_->insert(bytes_of(keys::message_key(kNs, "full", kMax - 1)), bytes_of("old")).ok());
  EXPECT_EQ(post("full", "last").value(), kMax);
  EXPECT_EQ(post("full", "more").error(), EngineError::storage_engine_error(kOffsetsExhausted));
  EXPECT_EQ(take("full").value(), "old");
  EXPECT_EQ(take("full").value(), "last");
}

TEST_F(TopicEngineTest, StoredBytesThatAreNotUtf8ComeBackWithReplacements) {
  ASSERT_TRUE(storage_->insert(bytes_of(keys::message_key(kNs, "t", 1)), bytes_of("a\xff" "b")).ok());
  ASSERT_TRUE(storage_->insert(bytes_of(keys::message_key(kNs, "t", 2)), bytes_of("")).ok());
  EXPECT_EQ(take("t").value(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(take("t").value(), "");
}

TEST(TopicLastOffset, ReadsTheEightBytesAfterThePrefix) {
  const std::string t = "t";
  EXPECT_EQ(last_offset_of(kNs, t, keys::message_key(kNs, t, 256)), 256u);
  EXPECT_EQ(last_offset_of(kNs, "", keys::message_key(kNs, "", 7)), 7u);
  EXPECT_EQ(last_offset_of(kNs, t, keys::message_key(kNs, "s", 9)), 0u);  // another topic, below
  EXPECT_EQ(last_offset_of(kNs, t, keys::topic_key(kNs, t)), 0u);       // a marker
  EXPECT_EQ(last_offset_of(kNs, t, ""), 0u);
}

// ---------------------------------------------------------------------------------------
// Concurrent posts and takes on one runtime of several workers, over the real
// authorisation service.

class TopicEngineConcurrency : public TopicEngineTest {
 protected:
  SharedState state() {
    return SharedState{*storage_, std::make_shared<AuthSlot>(), std::make_shared<CronQueue>()};
  }

  // Runs `count` tasks of `body(i)` at once on `workers` threads and waits for all.
  template <typename F>
  void run_parallel(std::size_t workers, std::size_t count, F body) {
    runtime::Runtime rt(workers);
    rt.block_on([&]() -> Task<void> {
      std::vector<runtime::JoinHandle> handles;
      for (std::size_t i = 0; i < count; ++i) handles.push_back(runtime::spawn(rt.executor(), body(i)));
      for (auto& h : handles) EXPECT_EQ(co_await h.join(), runtime::TaskOutcome::Returned);
    }());
    rt.shutdown();
  }

  static AuthSettings settings() { return AuthSettings{std::nullopt, "test-secret-test-secret-test-secret"}; }

  void grant_anonymous_create(const SharedState& s) {
    runtime::Runtime rt(1);
    rt.block_on([&]() -> Task<void> {
      auto service = co_await get_auth_service(s, settings());
      EXPECT_TRUE(service.ok());
      auto added = co_await service->add_policy(User::admin(), User::anonymous(),
                                                Object::any_topic(std::string(kNs)), Action::Create);
      EXPECT_TRUE(added.ok());
    }());
  }
};

TEST_F(TopicEngineConcurrency, SixteenFirstPostsToANewTopicAllSucceed) {
  SharedState s = state();
  grant_anonymous_create(s);
  std::vector<Expected<std::uint64_t, EngineError>> results(16, unexpected(EngineError::method_not_allowed()));
  // Half of them post as the relay does: at once when they can, else the whole post.
  run_parallel(8, 16, [&](std::size_t i) -> Task<void> {
    const vorl::SharedBytes body(std::string_view("m" + std::to_string(i)));
    std::optional<Expected<std::uint64_t, EngineError>> posted;
    if (i % 2 == 1) posted = post_message_at_once("fresh", body, User::anonymous(), s);
    if (!posted) posted = co_await post_message("fresh", body, User::anonymous(), s);
    results[i] = std::move(*posted);
  });
  std::set<std::uint64_t> offsets;
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().debug();
    offsets.insert(r.value());
  }
  EXPECT_EQ(offsets.size(), 16u);
  EXPECT_EQ(*offsets.rbegin(), 16u);
}

TEST_F(TopicEngineConcurrency, ConcurrentPostsLoseNoMessage) {
  access_.allow_anonymous_create();
  access_.at_once = true;
  constexpr std::size_t kProducers = 8, kPosts = 200;
  std::vector<std::vector<std::uint64_t>> offsets(kProducers);
  // Odd producers post at once whenever they can, as the relay does.
  run_parallel(8, kProducers, [&](std::size_t p) -> Task<void> {
    for (std::size_t i = 0; i < kPosts; ++i) {
      const vorl::SharedBytes body(std::string_view(std::to_string(p) + ":" + std::to_string(i)));
      std::optional<Expected<std::uint64_t, EngineError>> r;
      if (p % 2 == 1) r = post_message_at_once(*storage_, access_, kNs, "busy", body, User::anonymous());
      if (!r) r = co_await post_message(*storage_, access_, kNs, "busy", body, User::anonymous());
      EXPECT_TRUE(r->ok());
      if (r->ok()) offsets[p].push_back(r->value());
      co_await runtime::yield_now();
    }
  });
  std::multiset<std::string> bodies;
  for (;;) {
    auto m = take("busy");
    if (!m.ok()) break;
    bodies.insert(m.value());
  }
  ASSERT_EQ(bodies.size(), kProducers * kPosts);
  for (std::size_t p = 0; p < kProducers; ++p) {
    for (std::size_t i = 0; i < kPosts; ++i) EXPECT_EQ(bodies.count(std::to_string(p) + ":" + std::to_string(i)), 1u);
    // One producer's posts keep their order.
    EXPECT_TRUE(std::is_sorted(offsets[p].begin(), offsets[p].end()));
  }
}

TEST_F(TopicEngineConcurrency, ConcurrentTakesHandOutEveryMessageOnce) {
  access_.allow_anonymous_create();
  constexpr std::size_t kConsumers = 8, kMessages = 1000;
  for (std::size_t i = 0; i < kMessages; ++i) ASSERT_TRUE(post("work", std::to_string(i)).ok());
  // Exactly as many takes as messages: a take that answered "none" while messages remained
  // would leave one behind.
  std::vector<std::vector<std::string>> taken(kConsumers);
  std::atomic<std::size_t> empty{0};
  run_parallel(8, kConsumers, [&](std::size_t c) -> Task<void> {
    for (std::size_t i = 0; i < kMessages / kConsumers; ++i) {
      auto m = take_next_message(*storage_, kNs, "work");
      if (m.ok()) {
        taken[c].push_back(m.value());
      } else {
        ++empty;
      }
      co_await runtime::yield_now();
    }
  });
  EXPECT_EQ(empty.load(), 0u);
  std::set<std::string> all;
  std::size_t total = 0;
  for (auto& list : taken) {
    total += list.size();
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(total, kMessages);
  EXPECT_EQ(all.size(), kMessages);
}

}  // namespace
}  // namespace tallowbrine::engine
