#pragma once
// Credential records: their storage key and their stored value.
//
// Key:   "$creds/" followed by the user name, no terminator.
// Value: the record in the compact binary layout (compact_layout.h): the `salt` text field,
//        then the `password_hash` text field. With a 36-byte salt and a 43-byte hash that is
//        0x24, the salt, 0x2B, the hash: 81 bytes.
#include <string>
#include <string_view>

#include "result/expected.h"

namespace tallowbrine::keys {

inline constexpr std::string_view kCredentialsPrefix = "$creds/";

// Every decoding failure of access control has this one text.
inline constexpr std::string_view kDeserialiseError = "failed to deserialise policy";

std::string credentials_key(std::string_view user_name);

struct CredentialRecord {
  // The text of a random version-4 UUID.
  std::string salt;
  // The hash of the password with that salt, as `hash_password` gives it.
  std::string password_hash;

  std::string encode() const;
  bool operator==(const CredentialRecord&) const = default;
};

// Fails with "failed to deserialise policy" when the value is cut short, a length header is
// unknown, a text is not UTF-8, or bytes follow the hash.
Expected<CredentialRecord, std::string> decode_credentials(std::string_view bytes);

}  // namespace tallowbrine::keys
