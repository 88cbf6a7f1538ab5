/*
 * Pins the text forms of objects and actions in both directions: from_text and action_from_text
 * read them, policy_object_text and action_text write them. Accepted object texts must come back
 * unchanged, while the texts of objects built through the factories are checked separately because
 * they can hold parts that the table does not cover.
 */
#include "auth/object.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowbrine {
namespace {

struct ObjectCase {
  std::string text;
  bool parses;
  // Rows that must not parse fill this and the later fields with placeholders, since the test
  // moves on before comparing them.
  Object::Kind kind;
  std::string namespace_name;
  std::string topic;
};

// After "topic" exactly two colons are accepted and either part may be empty: "topic::" gives two
// empty parts, "topic:ns" has one colon too few and "topic:a:b:c" one too many.
const ObjectCase kObjectCases[] = {
    {"topic:default-namespace:news", true, Object::Kind::Topic, "default-namespace", "news"},
    {"topic-any", true, Object::Kind::AnyTopic, "default-namespace", ""},
    {"topic::", true, Object::Kind::Topic, "", ""},
    {"topic:ns:", true, Object::Kind::Topic, "ns", ""},
    {"topic::t", true, Object::Kind::Topic, "", "t"},
    {"topic:a b/c:d-e f", true, Object::Kind::Topic, "a b/c", "d-e f"},
    {"", false, {}, "", ""},
    {"topic", false, {}, "", ""},
    {"topic:", false, {}, "", ""},
    {"topic:ns", false, {}, "", ""},
    {"topic:a:b:c", false, {}, "", ""},
    {"topic:::", false, {}, "", ""},
    {"Topic:ns:t", false, {}, "", ""},
    {"TOPIC:ns:t", false, {}, "", ""},
    {"queue:ns:t", false, {}, "", ""},
    {"topic-any:", false, {}, "", ""},
    {"topic-any:ns:t", false, {}, "", ""},
    {"Topic-any", false, {}, "", ""},
    {" topic-any", false, {}, "", ""},
};

TEST(Object, FromTextAndPolicyText) {
  for (const auto& c : kObjectCases) {
    SCOPED_TRACE(c.text);
    auto object = Object::from_text(c.text);
    if (!c.parses) {
      EXPECT_FALSE(object.ok());
      continue;
    }
    ASSERT_TRUE(object.ok()) << object.error();
    EXPECT_EQ(object->kind(), c.kind);
    EXPECT_EQ(object->namespace_name(), c.namespace_name);
    EXPECT_EQ(object->topic_name(), c.topic);
    EXPECT_EQ(policy_object_text(*object), c.text);
  }
}

TEST(Object, PolicyTexts) {
  EXPECT_EQ(policy_object_text(Object::topic("default-namespace", "a")), "topic:default-namespace:a");
  // No escaping: a ':' inside a part is written as is.
  EXPECT_EQ(policy_object_text(Object::topic("n:s", "t:x")), "topic:n:s:t:x");
  // The namespace is not written for this kind, so three different namespaces give one text.
  EXPECT_EQ(policy_object_text(Object::any_topic("default-namespace")), "topic-any");
  EXPECT_EQ(policy_object_text(Object::any_topic("elsewhere")), "topic-any");
  EXPECT_EQ(policy_object_text(Object::any_topic("")), "topic-any");
}

TEST(Object, CloneIsIndependent) {
  Object original = Object::topic("default-namespace", "news");
  Object copy = original.clone();
  // Overwrites the source after cloning; a copy that still shared its contents would now compare
  // unequal to the topic.
  original = Object::any_topic("x");
  EXPECT_EQ(copy, Object::topic("default-namespace", "news"));
}

TEST(Action, BytesTextsAndParsing) {
  struct ActionCase {
    Action action;
    int byte;
    std::string text;
  };
  const ActionCase cases[] = {
      {Action::Create, 0, "create"}, {Action::Read, 1, "read"},     {Action::Update, 2, "update"},
      {Action::Delete, 3, "delete"}, {Action::Write, 4, "write"},   {Action::List, 5, "list"},
      {Action::Rename, 6, "rename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The numbers are pinned along with the texts, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(c.action), c.byte);
    EXPECT_EQ(action_text(c.action), c.text);
    auto parsed = action_from_text(c.text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, c.action);
  }
  static_assert(sizeof(Action) == 1);
  // Matching is exact in case and length: "creat" is too short, "readx" too long, and "write " has
  // a trailing blank.
  for (const char* bad : {"", "WRITE", "Write", "write ", "admin", "creat", "readx", "topic-any"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(action_from_text(bad).ok());
  }
}

}  // namespace
}  // namespace tallowbrine
