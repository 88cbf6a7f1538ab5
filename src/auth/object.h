#pragma once
// Objects and actions of access decisions, with their policy texts and parsing.
//
// The texts are fixed byte for byte: a policy granted through the admin interface matches a
// check made by the relay only because both produce the same texts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result/expected.h"

namespace tallowbrine {

class Object {
 public:
  enum class Kind { Topic, AnyTopic };

  static Object topic(std::string namespace_name, std::string topic) {
    return Object(Kind::Topic, std::move(namespace_name), std::move(topic));
  }
  // Every topic of a namespace; the right to create topics is asked of it.
  static Object any_topic(std::string namespace_name) {
    return Object(Kind::AnyTopic, std::move(namespace_name), {});
  }

  // "topic-any" gives `AnyTopic` in the default namespace; "topic:" namespace ":" topic (both
  // may be empty, neither may hold ':') gives `Topic`; anything else fails with "Invalid object".
  static Expected<Object, std::string> from_text(std::string_view text);

  Object clone() const { return *this; }

  Kind kind() const noexcept { return kind_; }
  const std::string& namespace_name() const noexcept { return namespace_; }
  // Empty for `AnyTopic`.
  const std::string& topic_name() const noexcept { return topic_; }

  bool operator==(const Object&) const = default;

 private:
  Object(Kind kind, std::string namespace_name, std::string topic)
      : kind_(kind), namespace_(std::move(namespace_name)), topic_(std::move(topic)) {}
  Kind kind_;
  std::string namespace_;
  std::string topic_;
};

// "topic:{namespace}:{topic}" by plain concatenation, or "topic-any" whatever the namespace.
std::string policy_object_text(const Object& object);
// The same text written into `out`, which holds exactly policy_object_text_size(object)
// bytes: a check keeps it where it likes.
std::size_t policy_object_text_size(const Object& object);
void write_policy_object_text(std::span<char> out, const Object& object);

// One byte; the values are stable.
enum class Action : std::uint8_t {
  Create = 0,
  Read = 1,
  Update = 2,
  Delete = 3,
  Write = 4,
  List = 5,
  Rename = 6,
};

// "create", "read", "update", "delete", "write", "list", "rename".
std::string_view action_text(Action action);

// The seven action texts, byte for byte; anything else fails with "Invalid action".
Expected<Action, std::string> action_from_text(std::string_view text);

}  // namespace tallowbrine
