#pragma once
// The relay's quoting rule, by code points: texts in debug forms in double quotes, with '"'
// and '\' escaped by a backslash, tab, line feed, carriage return and NUL as \t \n \r \0,
// every other non-printable character or combining mark as \u{hex}, and a byte that is not
// UTF-8 as \xHH, so that a debug line shows exactly what the text holds. (The engine's
// rule, by bytes, is vorl's debug_quote.)
#include <string>
#include <string_view>

namespace tallowbrine {

std::string debug_quote_text(std::string_view text);

// Whether the code point is non-printable (a control, format, private-use, unassigned or
// separator character other than the space) or a combining mark (Grapheme_Extend).
bool needs_unicode_escape(char32_t cp);

}  // namespace tallowbrine
