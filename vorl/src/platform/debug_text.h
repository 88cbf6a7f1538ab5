#pragma once
// Pieces of the engine's debug text convention: records print `Name { field: value, .. }`,
// variants `Name(value, ..)`, optionals `None` / `Some(value)`, texts quoted and escaped.
#include <filesystem>
#include <string>
#include <string_view>

namespace vorl {

// The engine's quoting rule, by bytes: the text between double quotes, with '"' and '\\'
// escaped by a backslash, tab, line feed, carriage return and NUL as \t \n \r \0, other
// ASCII control characters (and DEL) as \u{hex}, every other byte as it is. (The relay's
// rule, by code points, is text/debug_quote.h.)
std::string debug_quote(std::string_view text);

// A path in debug forms: its text under the rule above.
std::string debug_quote_path(const std::filesystem::path& path);

}  // namespace vorl
