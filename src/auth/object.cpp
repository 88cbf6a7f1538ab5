#include "auth/object.h"

#include <array>
#include <utility>

#include "keys/topic.h"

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
  if (text == kAnyTopicText) return Object::any_topic(std::string(keys::kDefaultNamespace));
  // Exactly three ':'-separated parts, the first "topic".
  auto first = text.find(':');
  if (first == std::string_view::npos || text.substr(0, first) != kTopicPrefix) {
    return unexpected("Invalid object");
  }
  auto second = text.find(':', first + 1);
  if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos) {
    return unexpected("Invalid object");
  }
  return Object::topic(std::string(text.substr(first + 1, second - first - 1)),
                       std::string(text.substr(second + 1)));
}

std::string policy_object_text(const Object& object) {
  if (object.kind() == Object::Kind::AnyTopic) return std::string(kAnyTopicText);
  std::string text(kTopicPrefix);
  text += ':';
  text += object.namespace_name();
  text += ':';
  text += object.topic_name();
  return text;
}

std::string_view action_text(Action action) {
  for (const auto& [value, text] : kActionTexts) {
    if (value == action) return text;
  }
  return {};
}

Expected<Action, std::string> action_from_text(std::string_view text) {
  for (const auto& [value, action_name] : kActionTexts) {
    if (action_name == text) return value;
  }
  return unexpected("Invalid action");
}

}  // namespace tallowbrine
