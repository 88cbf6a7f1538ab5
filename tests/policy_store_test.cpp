/*
 * Checks how access rules and role links are stored as "$rbac" keys, read back, loaded into a
 * PolicyModel and turned into decisions. Tests write through the repository functions, or put raw
 * keys to create states those functions would not leave, and then look at the stored entries, the
 * loaded model or the Enforcer's answer. A loaded model depends on its filter: a subject alone
 * scans that subject's rules, while a full subject, object and action looks up single keys. The
 * key parsers are also tested alone, without a database.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "auth/authz_repository.h"
#include "auth/enforcer.h"
#include "auth/policy_adapter.h"
#include "keys/authz_policy.h"
#include "storage/vorl.h"
#include "temp_db.h"

namespace tallowbrine {
namespace {

using keys::PolicyRule;
namespace repo = authz_repository;

// A model's entries as a list, to compare.
template <typename T>
std::vector<T> listed(std::span<const T> entries) {
  // std::span has no operator==, so the entries are copied into a vector that can be compared with
  // a literal list.
  return {entries.begin(), entries.end()};
}

storage::Bytes b(std::string_view s) { return storage::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
std::string str(const storage::ByteVec& v) { return std::string(v.begin(), v.end()); }

// GoogleTest builds a new fixture object for each test, so each starts with its own TempDb and
// tests can assert on the complete stored contents.
class PolicyStoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running on a database that did not open.
  void SetUp() override { ASSERT_TRUE(temp_.ok()); }
  const storage::Storage& db() const { return temp_.storage(); }

  // Every stored entry under "$rbac", as (key, value) texts.
  std::vector<std::pair<std::string, std::string>> policy_entries() const {
    // The prefix has no trailing slash and takes in rules under both of their keys as well as role
    // links. The limit lies far above what these tests store.
    auto entries = db().scan(b("$rbac"), {}, 100000);
    EXPECT_TRUE(entries.ok());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : entries.value()) out.emplace_back(str(k), str(v));
    return out;
  }
  // Goes past the repository's checks to plant half-written or unreadable keys. A failed ASSERT
  // here leaves only this helper; the calling test goes on with a recorded failure.
  void put(std::string_view key) { ASSERT_TRUE(db().insert(b(key), b("")).ok()); }

  // Loads into a new model. Without `result` a failed load fails the test; with it the caller gets
  // the outcome. The model is returned in both cases, so a test can see what a failed load left
  // behind.
  PolicyModel load(const LoadFilter& filter, Expected<void, std::string>* result = nullptr) const {
    PolicyModel model;
    auto loaded = PolicyAdapter(db()).load_filtered_policy(model, filter);
    if (result) *result = loaded;
    else EXPECT_TRUE(loaded.ok()) << loaded.error();
    return model;
  }
  // Empty object and action texts select the scanned load of everything the subject has.
  static LoadFilter subject_filter(const std::string& subject) { return {{subject, "", ""}, {subject, ""}}; }

  testing::TempDb temp_{"policy_store_test"};
};

TEST_F(PolicyStoreTest, RuleIsWrittenUnderBothKeysInTheCompactLayout) {
  ASSERT_TRUE(repo::insert_policy(db(), "anon", "topic-any", "create").ok());
  // The header is a literal of its own because a hex escape takes all following hex digits:
  // "\x06anon" would read the 'a' as part of the escape. Four header bytes and 4 + 9 + 6 text
  // bytes make the 23 checked below.
  const std::string value = std::string("\x03\x02\x94\x06", 4) + "anon" + "topic-any" + "create";
  ASSERT_EQ(value.size(), 23u);
  // Listed in key order, "o" before "s", whatever order the two keys were written in.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"$rbac/o/topic-any/s/anon/a/create", value},
      {"$rbac/s/anon/o/topic-any/a/create", value},
  };
  EXPECT_EQ(policy_entries(), expected);
}

TEST_F(PolicyStoreTest, SecondGrantOfAStoredRuleFailsAndWritesNothing) {
  ASSERT_TRUE(repo::insert_policy(db(), "anon", "topic:ns:t", "read").ok());
  const auto before = policy_entries();
  auto again = repo::insert_policy(db(), "anon", "topic:ns:t", "read");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, repo::kAlreadyDefined);
  // The flag tells this case, where the subject key was already there, from a collision at the
  // second key, which carries the same text.
  EXPECT_TRUE(again.error().already_stored);
  EXPECT_EQ(policy_entries(), before);
}

TEST_F(PolicyStoreTest, HalfWrittenRuleIsInForceAndItsRegrantReportsAlreadyStored) {
  // A grant that failed at its second key leaves the first one: checks read only that one.
  put("$rbac/s/anon/o/topic:ns:t/a/write");
  auto found = repo::has_policy(db(), "anon", "topic:ns:t", "write");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(*found);
  auto again = repo::insert_policy(db(), "anon", "topic:ns:t", "write");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().already_stored);
}

// The mirror image of the half-written rule: the subject key is new and gets written, then the
// object key collides. The grant reports failure, yet the rule is in force afterwards, and
// already_stored is false because the first key was not there before.
TEST_F(PolicyStoreTest, SecondKeyAlreadyThereIsAFailureThatKeepsTheFirst) {
  put("$rbac/o/topic:ns:t/s/anon/a/read");
  auto grant = repo::insert_policy(db(), "anon", "topic:ns:t", "read");
  ASSERT_FALSE(grant.ok());
  EXPECT_EQ(grant.error().text, repo::kAlreadyDefined);
  EXPECT_FALSE(grant.error().already_stored);
  EXPECT_TRUE(*repo::has_policy(db(), "anon", "topic:ns:t", "read"));
}

TEST_F(PolicyStoreTest, RuleWithSlashInSubjectOrObjectIsRefusedBeforeWriting) {
  // '/' separates the parts of a key, so a name containing one could not be read back
  // unambiguously. One pair has it in the subject, the other in the object.
  for (auto [subject, object] : {std::pair{"a/b", "topic:ns:t"}, std::pair{"anon", "topic:n/s:t"}}) {
    auto grant = repo::insert_policy(db(), subject, object, "read");
    ASSERT_FALSE(grant.ok()) << subject << " " << object;
    EXPECT_EQ(grant.error().text, repo::kSlashInRule);
    EXPECT_FALSE(grant.error().already_stored);
  }
  EXPECT_TRUE(policy_entries().empty());
}

TEST(PolicyKeyTest, ParsesEveryOrderOfCategories) {
  struct Case {
    std::string key;
    PolicyRule rule;
  };
  // The letter before a text decides which field it fills, not its position. In
  // "$rbac/s//o//a/x/y" the subject and object are empty and the action takes the rest, "x/y".
  const std::vector<Case> cases{
      {"$rbac/s/u/o/x/a/read", {"u", "x", "read"}},
      {"$rbac/a/read/s/u/o/x", {"u", "x", "read"}},
      {"$rbac/o/topic-any/s/anon/a/create", {"anon", "topic-any", "create"}},
      // The last text is the rest of the key; the others may be empty.
      {"$rbac/s//o//a/x/y", {"", "", "x/y"}},
      {"$rbac/s/u/o/topic:ns:t/a/write", {"u", "topic:ns:t", "write"}},
  };
  for (const auto& c : cases) {
    auto rule = keys::parse_policy_key(c.key);
    ASSERT_TRUE(rule.ok()) << c.key << ": " << rule.error();
    EXPECT_EQ(*rule, c.rule) << c.key;
  }
}

TEST(PolicyKeyTest, FailuresInTheirOrder) {
  // The slash belongs to the opening delimiter, so "$rbac" fails at the start while "$rbac/" gets
  // one step further. The last text, unlike the middle ones, must not be empty: "$rbac/s/u/o/x/a/"
  // fails.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"$rbxc/s/u/o/x/a/y", "Expected to start with delimiter"},
      {"", "Expected to start with delimiter"},
      {"$rbac", "Expected to start with delimiter"},
      {"$rbac/s/u/o/x", "Expected delimiter"},
      {"$rbac/s/u/o/x/a/", "Expected delimiter"},
      {"$rbac/", "Expected delimiter"},
      // Equal categories are reported before unknown ones.
      {"$rbac/s/u/s/x/a/y", "first_cat=s, second_cat=s, third_cat=a"},
      {"$rbac/q/u/q/x/q/y", "first_cat=q, second_cat=q, third_cat=q"},
      {"$rbac/s/u/o/x/q/y", "Unexpected category"},
      {"$rbac/sub/u/o/x/a/y", "Unexpected category"},
      {"$rbac/s/\xff/o/x/a/y", "failed to deserialise policy"},
      {"$rbac/s/u/o/x/a/\xc3", "failed to deserialise policy"},
  };
  for (const auto& [key, text] : cases) {
    auto rule = keys::parse_policy_key(key);
    ASSERT_FALSE(rule.ok()) << key;
    EXPECT_EQ(rule.error(), text) << key;
  }
}

TEST(PolicyKeyTest, KeysOfARuleReadBackToIt) {
  // The three texts come in a fixed order; the categories after them set the layout of the key.
  // This layout differs from both that insert_policy writes, so reading it back relies on the
  // letters.
  const keys::PolicyKey key{"alice", "topic:default-namespace:orders", "rename", keys::KeyCategory::Object,
                            keys::KeyCategory::Action, keys::KeyCategory::Subject};
  EXPECT_EQ(keys::policy_key(key), "$rbac/o/topic:default-namespace:orders/a/rename/s/alice");
  auto rule = keys::parse_policy_key(keys::policy_key(key));
  ASSERT_TRUE(rule.ok());
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(*rule, (PolicyRule{"alice", "topic:default-namespace:orders", "rename"}));
}

TEST(RoleLinkTest, RoleIsTheRestAfterTheFirstUsableSeparator) {
  // The first "/r/" ends the subject, so later ones stay in the role: "alice/r/a/r/b" gives
  // "a/r/b". Failure is not a separate result but the role text "Invalid UTF-8", and a bad byte in
  // the subject causes it too.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"$rbac/g/alice/r/editors", "editors"},
      {"$rbac/g/alice/r/a/r/b", "a/r/b"},
      // An empty role part leaves no separator with a byte behind it.
      {"$rbac/g/alice/r/", "Invalid UTF-8"},
      {"$rbac/g/alice", "Invalid UTF-8"},
      {"$rbac/g/alice/r/\xff", "Invalid UTF-8"},
      {"$rbac/g/\xff/r/x", "Invalid UTF-8"},
  };
  for (const auto& [key, role] : cases) EXPECT_EQ(keys::parse_role_link(key), role) << key;
}

TEST_F(PolicyStoreTest, LoadAddsLinksThenRoleRulesThenOwnRules) {
  ASSERT_TRUE(repo::insert_role_link(db(), "alice", "editors").ok());
  ASSERT_TRUE(repo::insert_policy(db(), "alice", "topic:ns:b", "read").ok());
  ASSERT_TRUE(repo::insert_policy(db(), "editors", "topic:ns:a", "write").ok());
  // Same object as the editors' rule but an unrelated subject, so it must stay out of the model.
  ASSERT_TRUE(repo::insert_policy(db(), "bob", "topic:ns:a", "read").ok());
  const PolicyModel model = load(subject_filter("alice"));
  EXPECT_EQ(listed(model.links()), (std::vector<RoleLink>{{"alice", "editors"}}));
  // The role's rule comes first although "alice" sorts before "editors" and was stored earlier.
  EXPECT_EQ(listed(model.rules()),
            (std::vector<PolicyRule>{{"editors", "topic:ns:a", "write"}, {"alice", "topic:ns:b", "read"}}));
}

TEST_F(PolicyStoreTest, LoadOfAnUnknownSubjectAddsNothing) {
  ASSERT_TRUE(repo::insert_policy(db(), "abc", "topic:ns:a", "read").ok());
  // The scan prefix ends with '/', so "ab" does not see the rules of "abc".
  const PolicyModel model = load(subject_filter("ab"));
  EXPECT_TRUE(model.rules().empty());
  EXPECT_TRUE(model.links().empty());
}

TEST_F(PolicyStoreTest, LinkWithAnUnreadableRoleGivesTheInvalidRole) {
  put("$rbac/g/alice/r/");
  put("$rbac/g/alice/r/\xff");
  const PolicyModel model = load(subject_filter("alice"));
  // Both links are kept although they end up equal: the load does not merge duplicates.
  EXPECT_EQ(listed(model.links()), (std::vector<RoleLink>{{"alice", "Invalid UTF-8"}, {"alice", "Invalid UTF-8"}}));
}

TEST_F(PolicyStoreTest, ScannedLoadFailsOnAKeyThatDoesNotReadBack) {
  ASSERT_TRUE(repo::insert_policy(db(), "alice", "topic:ns:a", "read").ok());
  // Lies under the prefix scanned for alice but lacks the other categories. It sorts after her
  // valid "o" key, so the valid rule has already been read when this one fails.
  put("$rbac/s/alice/x");
  Expected<void, std::string> result;
  const PolicyModel model = load(subject_filter("alice"), &result);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Expected delimiter");
  // Every key of the subject is read before any of its rules is added.
  EXPECT_TRUE(model.rules().empty());
}

TEST_F(PolicyStoreTest, ScannedLoadTakesTheFirstThousandRulesOfASubject) {
  // Runs to 1000 inclusive and so stores 1001 rules, one more than the scan takes. Starting at
  // 10000 keeps all numbers at five digits, so key order equals numeric order.
  for (int i = 0; i <= 1000; ++i) {
    ASSERT_TRUE(repo::insert_policy(db(), "anon", "topic:ns:" + std::to_string(10000 + i), "read").ok());
  }
  EXPECT_EQ(load(subject_filter("anon")).rules().size(), repo::kScanLimit);
}

TEST_F(PolicyStoreTest, PointLoadFindsTheOneRuleThatCanMatchAmongMany) {
  ASSERT_TRUE(repo::insert_role_link(db(), "alice", "editors").ok());
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(repo::insert_policy(db(), "alice", "topic:ns:" + std::to_string(10000 + i), "read").ok());
  }
  // 11499 is the last of alice's 1500 objects, far beyond the scan limit. She may read it, and her
  // role may write it.
  ASSERT_TRUE(repo::insert_policy(db(), "editors", "topic:ns:11499", "write").ok());
  // Past the thousandth key of the subject: a scanned load would miss it.
  const PolicyModel own = load({{"alice", "topic:ns:11499", "read"}, {"alice", ""}});
  EXPECT_EQ(listed(own.rules()), (std::vector<PolicyRule>{{"alice", "topic:ns:11499", "read"}}));
  // Its own rule decides the request: the roles are not looked up.
  EXPECT_TRUE(own.links().empty());
  // Alice has no write rule of her own, so this load goes on to her links and finds the editors'
  // rule.
  const PolicyModel by_role = load({{"alice", "topic:ns:11499", "write"}, {"alice", ""}});
  EXPECT_EQ(listed(by_role.rules()), (std::vector<PolicyRule>{{"editors", "topic:ns:11499", "write"}}));
  EXPECT_EQ(listed(by_role.links()), (std::vector<RoleLink>{{"alice", "editors"}}));
  EXPECT_TRUE(load({{"alice", "topic:ns:11499", "delete"}, {"alice", ""}}).rules().empty());
}

// The enforcer keeps the model's entries from one load to the next: a smaller load after a
// larger one must leave nothing of the larger one in the model or in its decisions.
TEST_F(PolicyStoreTest, AReloadedModelHoldsOnlyWhatTheLastLoadRead) {
  ASSERT_TRUE(repo::insert_role_link(db(), "alice", "editors").ok());
  ASSERT_TRUE(repo::insert_policy(db(), "editors", "topic:ns:a", "write").ok());
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(repo::insert_policy(db(), "alice", "topic:ns:" + std::to_string(i), "read").ok());
  Enforcer enforcer{PolicyAdapter(db())};
  // Hides the fixture's load on purpose: that one makes a new model each time, while this one
  // reuses the enforcer's.
  const auto load = [&enforcer](const LoadFilter& filter) { ASSERT_TRUE(enforcer.load_filtered_policy(filter).ok()); };

  load(subject_filter("alice"));
  // Twelve rules of alice's own and one from editors.
  EXPECT_EQ(enforcer.model().rules().size(), 13u);
  EXPECT_EQ(listed(enforcer.model().links()), (std::vector<RoleLink>{{"alice", "editors"}}));
  EXPECT_TRUE(enforcer.enforce("alice", "topic:ns:a", "write"));

  load(subject_filter("bob"));
  EXPECT_TRUE(enforcer.model().rules().empty());
  EXPECT_TRUE(enforcer.model().links().empty());
  // The rule is still stored; the answer is no because enforce looks at the loaded model, which
  // now holds bob's empty set.
  EXPECT_FALSE(enforcer.enforce("alice", "topic:ns:a", "write"));
  EXPECT_FALSE(enforcer.enforce("alice", "topic:ns:3", "read"));

  load({{"alice", "topic:ns:3", "read"}, {"alice", ""}});
  EXPECT_EQ(listed(enforcer.model().rules()), (std::vector<PolicyRule>{{"alice", "topic:ns:3", "read"}}));
  EXPECT_TRUE(enforcer.model().links().empty());
  // The point load stopped at alice's own read rule and brought in no links, so her right through
  // editors is absent. A decision is valid only for the request its filter was made for.
  EXPECT_FALSE(enforcer.enforce("alice", "topic:ns:a", "write"));

  load(subject_filter("alice"));
  // Again 13, so the reload neither lost entries nor added to those of earlier loads.
  EXPECT_EQ(enforcer.model().rules().size(), 13u);
  EXPECT_TRUE(enforcer.enforce("alice", "topic:ns:a", "write"));
}

TEST_F(PolicyStoreTest, AdapterAddChecksSectionTypeAndRuleSize) {
  const PolicyAdapter adapter(db());
  struct Case {
    std::string section, type;
    std::vector<std::string> rule;
    std::string failure;  // empty: added
  };
  // Section and type must both be "p" or both be "g". A rule needs exactly three values, a link at
  // least two, with a third one disregarded. Rows run in order against one database: the last
  // fails because the row before it stored the same link, so the two cannot be swapped.
  const std::vector<Case> cases{
      {"p", "g", {"a", "b", "c"}, "Invalid section and policy type"},
      {"g", "p", {"a", "b"}, "Invalid section and policy type"},
      {"x", "x", {"a", "b", "c"}, "Invalid section and policy type"},
      {"p", "p", {"a", "b"}, "Invalid policy rule"},
      {"p", "p", {"a", "b", "c", "d"}, "Invalid policy rule"},
      {"g", "g", {"a"}, "Invalid policy rule"},
      {"p", "p", {"a", "b", "c"}, ""},
      {"g", "g", {"alice", "editors", "ignored"}, ""},
      {"g", "g", {"alice", "editors"}, "There was a previous value while inserting with compare"},
  };
  for (const auto& c : cases) {
    auto added = adapter.add_policy(c.section, c.type, c.rule);
    if (c.failure.empty()) {
      EXPECT_TRUE(added.ok()) << c.section << c.type << ": " << added.error().text;
    } else {
      ASSERT_FALSE(added.ok()) << c.section << c.type;
      EXPECT_EQ(added.error().text, c.failure);
    }
  }
  // The key carries the whole link, without the surplus third value, and its stored value is
  // empty.
  auto link = db().get(b("$rbac/g/alice/r/editors"));
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(link->has_value());
  EXPECT_TRUE((*link)->empty());
}

TEST_F(PolicyStoreTest, EnforcerPassesRightsThroughRoleLinksOneLevel) {
  // The chain is alice to R to R2. Rights pass one link up: alice gets "read" from R but not
  // "write" from R2, while R itself does get "write". Nothing flows back, so R2 may not read.
  ASSERT_TRUE(repo::insert_role_link(db(), "alice", "R").ok());
  ASSERT_TRUE(repo::insert_role_link(db(), "R", "R2").ok());
  ASSERT_TRUE(repo::insert_policy(db(), "R", "obj", "read").ok());
  ASSERT_TRUE(repo::insert_policy(db(), "R2", "obj", "write").ok());
  ASSERT_TRUE(repo::insert_policy(db(), "bob", "obj", "list").ok());
  ASSERT_TRUE(repo::insert_policy(db(), "alice", "obj", "delete").ok());
  ASSERT_TRUE(repo::insert_policy(db(), "R", "obj", "delete").ok());
  struct Case {
    std::string subject, object, action;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"alice", "obj", "read", true},  {"alice", "obj", "write", false}, {"R", "obj", "write", true},
      {"alice", "obj", "list", false}, {"bob", "obj", "list", true},     {"alice", "Obj", "read", false},
      {"alice", "obj", "Read", false}, {"Alice", "obj", "read", false},  {"R2", "obj", "read", false},
      {"alice", "obj", "delete", true}, {"R", "obj", "delete", true},
  };
  Enforcer enforcer{PolicyAdapter(db())};
  for (const auto& c : cases) {
    // Every load, the narrow one of checks (with the own rule's key built here or ahead)
    // and the scanned one, gives the same decision.
    const std::string own_key = keys::subject_policy_key(c.subject, c.object, c.action);
    // One enforcer serves all cases and filters, so entries left over from an earlier load would
    // show up as a wrong decision.
    for (const LoadFilter& filter : {LoadFilter{{c.subject, c.object, c.action}, {c.subject, ""}},
                                     LoadFilter{{c.subject, c.object, c.action}, {c.subject, ""}, own_key},
                                     LoadFilter{{c.subject, "", ""}, {c.subject, ""}}}) {
      ASSERT_TRUE(enforcer.load_filtered_policy(filter).ok());
      EXPECT_EQ(enforcer.enforce(c.subject, c.object, c.action), c.allowed)
          << c.subject << " " << c.object << " " << c.action << " narrow=" << !filter.p[1].empty();
    }
  }
}

TEST(AccessModelTest, IsTheFixedTwentyLineText) {
  // The text is pinned by length, line count and both ends instead of a second copy; the leading
  // newline counts in both numbers.
  EXPECT_EQ(kAccessModel.size(), 513u);
  EXPECT_EQ(std::count(kAccessModel.begin(), kAccessModel.end(), '\n'), 20);
  EXPECT_TRUE(kAccessModel.starts_with("\n# Each request"));
  EXPECT_TRUE(kAccessModel.ends_with("m = g(r.sub, p.sub) && r.obj == p.obj && r.act == p.act\n"));
}

}  // namespace
}  // namespace tallowbrine
