#pragma once
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#include <string>
#include <string_view>

#include "vorl/utf8.h"

namespace tallowbrine {

// The engine's validator is the one the relay uses.
using vorl::is_valid_utf8;
using vorl::next_code_point;

// `text` with each invalid sequence replaced by U+FFFD: a lead byte and the continuation
// bytes that could still have completed it count as one sequence; any other stray byte
// is one on its own.
std::string utf8_lossy(std::string_view text);

}  // namespace tallowbrine
