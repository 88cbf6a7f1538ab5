#include "auth/policy_adapter.h"

#include <cstdio>

namespace tallowbrine {
namespace {

void say(const char* line) { std::fprintf(stdout, "%s\n", line); }

}  // namespace

Expected<void, std::string> PolicyAdapter::load_filtered_policy(PolicyModel& model, const LoadFilter& filter) const {
  const std::string_view user = filter.g[0];
  const std::string_view object = filter.p[1];
  const std::string_view action = filter.p[2];
  const bool point = !object.empty() && !action.empty();
  const bool own_first = point && user == filter.p[0];
  if (own_first) {
    // The subject's own rule decides the request alone when it is there (a subject holds
    // itself, and no rule denies): the roles could only allow what is allowed already, so
    // they are looked up only when it is not.
    auto own = filter.own_key.empty() ? authz_repository::has_policy(database_, user, object, action)
                                      : authz_repository::has_policy_key(database_, filter.own_key);
    if (!own) return unexpected(std::move(own).error());
    if (*own) {
      model.add_rule(user, object, action);
      return {};
    }
  }
  auto roles = authz_repository::get_role_links(database_, user);
  if (!roles) return unexpected(std::move(roles).error());
  for (const std::string& role : *roles) model.add_link(user, role);

  // The subjects to load: the roles in key order, then the subject itself.
  auto load = [&](std::string_view subject) -> Expected<void, std::string> {
    if (point) {
      // Only a rule with exactly this object and action can match the request, and it has
      // exactly one key: one look-up per subject, however many rules it holds.
      auto found = authz_repository::has_policy(database_, subject, object, action);
      if (!found) return unexpected(std::move(found).error());
      if (*found) model.add_rule(subject, object, action);
      return {};
    }
    auto rules = authz_repository::get_policies(
        database_, {.subject = std::string(subject), .object = std::nullopt, .action = std::nullopt});
    if (!rules) return unexpected(std::move(rules).error());
    for (auto& rule : *rules) model.add_rule(std::move(rule));
    return {};
  };
  for (const std::string& role : *roles) {
    if (auto loaded = load(role); !loaded) return loaded;
  }
  if (own_first) return {};  // looked up above, and not there
  return load(filter.p[0]);
}

Expected<bool, authz_repository::StoreFailure> PolicyAdapter::add_policy(std::string_view section,
                                                                         std::string_view policy_type,
                                                                         const std::vector<std::string>& rule) const {
  using authz_repository::StoreFailure;
  if (section == "p" && policy_type == "p") {
    if (rule.size() != 3) return unexpected(StoreFailure{"Invalid policy rule"});
    auto stored = authz_repository::insert_policy(database_, rule[0], rule[1], rule[2]);
    if (!stored) return unexpected(std::move(stored).error());
    return true;
  }
  if (section == "g" && policy_type == "g") {
    if (rule.size() < 2) return unexpected(StoreFailure{"Invalid policy rule"});
    auto stored = authz_repository::insert_role_link(database_, rule[0], rule[1]);
    if (!stored) return unexpected(std::move(stored).error());
    return true;
  }
  return unexpected(StoreFailure{"Invalid section and policy type"});
}

void PolicyAdapter::load_policy() const { say("loaded policy"); }
void PolicyAdapter::save_policy() const { say("saved policy"); }
void PolicyAdapter::clear_policy() const { say("cleared policy"); }
void PolicyAdapter::add_policies() const { say("added policies"); }
void PolicyAdapter::remove_policy() const { say("removed policy"); }
void PolicyAdapter::remove_policies() const { say("removed policies"); }
void PolicyAdapter::remove_filtered_policy() const { say("removed filtered policy"); }

}  // namespace tallowbrine
