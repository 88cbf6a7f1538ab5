#pragma once
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
// The one validator of the engine and the relay.
#include <cstddef>
#include <optional>
#include <string_view>

namespace vorl {

// The code point that starts at `pos`, advancing `pos` past it; none (and `pos` unchanged)
// when the bytes there are no valid sequence or `pos` is at the end.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

}  // namespace vorl
