/*
 * Builds credential keys and converts credential records to stored bytes and back.
 */
#include "keys/helpers.h"

#include "keys/compact_layout.h"

namespace tallowbrine::keys {

std::string credentials_key(std::string_view user_name) {
  std::string key(kCredentialsPrefix);
  key += user_name;
  return key;
}

std::string CredentialRecord::encode() const {
  CompactWriter writer;
  writer.text(salt);
  writer.text(password_hash);
  return std::move(writer).take();
}

Expected<CredentialRecord, std::string> decode_credentials(std::string_view bytes) {
  CompactReader reader(bytes);
  // The salt must be read first, as it is written first: both fields are plain texts, so swapped
  // reads would succeed and exchange them unnoticed.
  auto salt = reader.text();
  if (!salt) return unexpected(std::string(kDeserialiseError));
  auto hash = reader.text();
  if (!hash || !reader.at_end()) return unexpected(std::string(kDeserialiseError));
  return CredentialRecord{std::move(*salt), std::move(*hash)};
}

}  // namespace tallowbrine::keys
