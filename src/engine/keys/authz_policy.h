#pragma once
// The value stored under each policy key: the rule's subject, object and action texts, in that
// order, as one list-of-texts field of the compact binary layout (compact_layout.h). It is
// written and never read back. For ("anon", "topic-any", "read"):
//   03  02 94 04  "anon" "topic-any" "read"
#include <string>
#include <string_view>

namespace tallowbrine::keys {

std::string policy_rule_value(std::string_view subject, std::string_view object, std::string_view action);

}  // namespace tallowbrine::keys
