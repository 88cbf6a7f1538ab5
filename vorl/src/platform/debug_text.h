#pragma once
// Pieces of the engine's debug text convention: records print `Name { field: value, .. }`,
// variants `Name(value, ..)`, optionals `None` / `Some(value)`, texts quoted and escaped.
#include <string>
#include <string_view>

namespace vorl {

// The text between double quotes, with '"', '\\' and control characters escaped by a backslash.
std::string debug_quote(std::string_view text);

}  // namespace vorl
