/*
 * Translates access objects and actions to and from the texts that policy rules are matched by.
 * Writing takes two steps, the size first and then the text into a buffer of that size, so both
 * functions must follow the same layout.
 */
#include "auth/object.h"

#include <array>
#include <utility>

#include "keys/topic.h"
#include "text/inline_text.h"

namespace tallowbrine {
namespace {

constexpr std::string_view kAnyTopicText = "topic-any";
constexpr std::string_view kTopicPrefix = "topic";

constexpr std::array<std::pair<Action, std::string_view>, 7> kActionTexts{{
    {Action::Create, "create"},
    {Action::Read, "read"},
    {Action::Update, "update"},
    {Action::Delete, "delete"},
    {Action::Write, "write"},
    {Action::List, "list"},
    {Action::Rename, "rename"},
}};

}  // namespace

Expected<Object, std::string> Object::from_text(std::string_view text) {
  // Tested before the split because this text has no ':' and would be refused below. The text
  // carries no namespace, so the default one is filled in.
  if (text == kAnyTopicText) return Object::any_topic(std::string(keys::kDefaultNamespace));
  // Exactly three ':'-separated parts, the first "topic".
  auto first = text.find(':');
  if (first == std::string_view::npos || text.substr(0, first) != kTopicPrefix) {
    return unexpected("Invalid object");
  }
  auto second = text.find(':', first + 1);
  // A missing second ':' and a third one both fail. "topic:a:b" has its separators at 5 and 7,
  // which gives namespace "a" and topic "b"; "topic::" gives two empty names.
  if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos) {
    return unexpected("Invalid object");
  }
  return Object::topic(std::string(text.substr(first + 1, second - first - 1)),
                       std::string(text.substr(second + 1)));
}

std::string policy_object_text(const Object& object) {
  std::string text(policy_object_text_size(object), '\0');
  write_policy_object_text(text, object);
  return text;
}

std::size_t policy_object_text_size(const Object& object) {
  if (object.kind() == Object::Kind::AnyTopic) return kAnyTopicText.size();
  // The 2 counts the separators: "topic:a:b" takes 5 + 2 + 1 + 1 = 9 bytes.
  return kTopicPrefix.size() + 2 + object.namespace_name().size() + object.topic_name().size();
}

void write_policy_object_text(std::span<char> out, const Object& object) {
  TextCursor cursor(out);
  if (object.kind() == Object::Kind::AnyTopic) {
    cursor.put(kAnyTopicText);
    return;
  }
  cursor.put(kTopicPrefix);
  cursor.put(':');
  cursor.put(object.namespace_name());
  cursor.put(':');
  cursor.put(object.topic_name());
}

std::string_view action_text(Action action) {
  for (const auto& [value, text] : kActionTexts) {
    if (value == action) return text;
  }
  // Reached only by a value outside the table; the empty text names no action.
  return {};
}

Expected<Action, std::string> action_from_text(std::string_view text) {
  for (const auto& [value, action_name] : kActionTexts) {
    if (action_name == text) return value;
  }
  return unexpected("Invalid action");
}

}  // namespace tallowbrine
