/*
 * Decides access requests from the rules and role links that the last load put into the model, and
 * stores newly granted rules. enforce reads only that model, so load_filtered_policy has to
 * succeed for the same request first.
 */
#include "auth/enforcer.h"

#include <algorithm>

namespace tallowbrine {

Expected<void, std::string> Enforcer::load_filtered_policy(const LoadFilter& filter) {
  model_.clear();
  return adapter_.load_filtered_policy(model_, filter);
}

bool Enforcer::enforce(std::string_view subject, std::string_view object, std::string_view action) const {
  const auto links = model_.links();
  // True for the subject's own name without any link, so a rule granted directly to a user matches
  // even when no roles were loaded.
  const auto holds = [&](std::string_view role) {
    if (role == subject) return true;
    return std::any_of(links.begin(), links.end(),
                       [&](const RoleLink& link) { return link.user == subject && link.role == role; });
  };
  const auto rules = model_.rules();
  return std::any_of(rules.begin(), rules.end(), [&](const PolicyRule& rule) {
    return rule.object == object && rule.action == action && holds(rule.subject);
  });
}

Expected<void, EnforcerFailure> Enforcer::add_policy(std::vector<std::string> rule) {
  // The model's rules are (sub, obj, act).
  if (rule.size() != 3) {
    return unexpected(EnforcerFailure{EnforcerFailure::Kind::kEngine, "rule does not have the model's 3 fields"});
  }
  // The store goes first: when it refuses, the model stays as it was and already_stored is passed
  // on to the caller.
  auto stored = adapter_.add_policy("p", "p", rule);
  if (!stored) {
    auto failure = std::move(stored).error();
    return unexpected(EnforcerFailure{EnforcerFailure::Kind::kStore, std::move(failure.text), failure.already_stored});
  }
  model_.add_rule(PolicyRule{std::move(rule[0]), std::move(rule[1]), std::move(rule[2])});
  return {};
}

}  // namespace tallowbrine
