/*
 * Gathers the three texts in an array, whose order becomes their order in the value, and encodes
 * them with CompactWriter.
 */
#include "engine/keys/authz_policy.h"

#include <array>

#include "engine/keys/compact_layout.h"

namespace tallowbrine::keys {

std::string policy_rule_value(std::string_view subject, std::string_view object, std::string_view action) {
  const std::array<std::string_view, 3> texts{subject, object, action};
  CompactWriter writer;
  writer.text_list(texts);
  return std::move(writer).take();
}

}  // namespace tallowbrine::keys
