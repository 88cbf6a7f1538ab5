#pragma once
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#include <string>
#include <string_view>

#include "vorl/utf8.h"

namespace tallowbrine {

using vorl::next_code_point;

// The engine's validator, with runs of ASCII passed over eight bytes at a time: every
// message is checked on its way in and out, and most are ASCII. What is not ASCII is decoded
// by the engine's next_code_point, so both accept exactly the same texts.
bool is_valid_utf8(std::string_view text);

// `text` with each invalid sequence replaced by U+FFFD: a lead byte and the continuation
// bytes that could still have completed it count as one sequence; any other stray byte
// is one on its own.
std::string utf8_lossy(std::string_view text);

}  // namespace tallowbrine
