#pragma once
// Base64 codecs (RFC 4648) in the three forms the system uses:
//   standard alphabet with "=" padding: Basic credentials, password salts
//   standard alphabet without padding:  stored password hashes
//   URL-safe alphabet without padding:  access tokens
//
// Decoding is strict: every character must belong to the form's alphabet, padding must be
// exactly what the form requires (none for the unpadded forms), and the unused low bits of
// the last character must be zero, so every byte string has one accepted text.
#include <string>
#include <string_view>

#include "result/expected.h"

namespace tallowbrine::base64 {

std::string encode_standard(std::string_view bytes);
std::string encode_standard_unpadded(std::string_view bytes);
std::string encode_url_unpadded(std::string_view bytes);

// The decoded bytes, or a description of the first fault: "Invalid symbol 46, offset 3.",
// "Invalid last symbol 66, offset 2.", "Invalid input length." or "Invalid padding".
Expected<std::string, std::string> decode_standard(std::string_view text);
Expected<std::string, std::string> decode_standard_unpadded(std::string_view text);
Expected<std::string, std::string> decode_url_unpadded(std::string_view text);

}  // namespace tallowbrine::base64
