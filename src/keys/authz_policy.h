#pragma once
// Stored access policies: their keys and their values, in the database's default tree.
// Texts are written as they are, with no escaping and no terminator.
//
// Rule (subject, object, action), stored under two keys holding the same value:
//   "$rbac/s/" subject "/o/" object "/a/" action      read back by checks
//   "$rbac/o/" object "/s/" subject "/a/" action      written, never read
// Role link (user holds role), value empty:
//   "$rbac/g/" user "/r/" role
//
// Value of both rule keys: the three texts subject, object, action, in that order, as one
// list-of-texts field of the compact binary layout (compact_layout.h). Never read back;
// rules are rebuilt from their keys. For ("anon", "topic-any", "create"), 23 bytes:
//   03  02 94 06  "anon" "topic-any" "create"
//
// A rule key reads back only when its subject and object hold no '/', so the store refuses
// such rules before writing. Keys are written once, by compare-and-swap against absence,
// and never changed or removed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result/expected.h"

namespace tallowbrine::keys {

inline constexpr std::string_view kPolicyRoot = "$rbac";
inline constexpr std::string_view kRoleLinkPrefix = "$rbac/g/";
inline constexpr std::string_view kRoleLinkSeparator = "/r/";
// A role-link key whose role cannot be read back gives this role.
inline constexpr std::string_view kInvalidRole = "Invalid UTF-8";

enum class KeyCategory : std::uint8_t { Subject = 0, Object = 1, Action = 2 };

struct PolicyKey {
  std::string subject;
  std::string object;
  std::string action;
  KeyCategory first_cat = KeyCategory::Subject;
  KeyCategory second_cat = KeyCategory::Object;
  KeyCategory third_cat = KeyCategory::Action;
};

struct PolicyRule {
  std::string subject;
  std::string object;
  std::string action;
  bool operator==(const PolicyRule&) const = default;
};

// "$rbac" then, per category in the key's order, "/s/" subject, "/o/" object or "/a/" action.
std::string policy_key(const PolicyKey& key);
// The key of the copy that checks read: categories subject, object, action.
std::string subject_policy_key(std::string_view subject, std::string_view object, std::string_view action);
// The same key written into `out`, which holds exactly subject_policy_key_size(...) bytes.
std::size_t subject_policy_key_size(std::string_view subject, std::string_view object, std::string_view action);
void write_subject_policy_key(std::span<char> out, std::string_view subject, std::string_view object,
                              std::string_view action);
// The prefix of every rule of one subject: "$rbac/s/" subject "/".
std::string subject_policy_prefix(std::string_view subject);

std::string policy_rule_value(std::string_view subject, std::string_view object, std::string_view action);

// "$rbac/" C1 "/" T1 "/" C2 "/" T2 "/" C3 "/" T3, each C a category letter; T3 is the rest of
// the key (at least one byte). The rule whatever the order of the categories. Failures, in
// this order: "Expected to start with delimiter"; "Expected delimiter"; two equal categories
// ("first_cat=s, second_cat=s, third_cat=a"); "Unexpected category"; a text that is not UTF-8
// ("failed to deserialise policy").
Expected<PolicyRule, std::string> parse_policy_key(std::string_view key);

std::string role_link_key(std::string_view user, std::string_view role);
// The prefix of every link of one user: "$rbac/g/" user "/r/".
std::string role_link_prefix(std::string_view user);
// The role after the first "/r/" (after "$rbac/g/") that has at least one byte behind it;
// kInvalidRole when there is none or a part is not UTF-8.
std::string parse_role_link(std::string_view key);

}  // namespace tallowbrine::keys
