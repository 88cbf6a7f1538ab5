#pragma once
// Password hashing: Argon2id (RFC 9106), version 19, m=19456 KiB, t=2, p=1, 32-byte tag.
//
// The stored hash is only the tag in standard base64 without padding (43 characters): no
// algorithm name, parameters or salt around it. The salt is a text (the text of a random
// version-4 UUID); its bytes are the Argon2 salt.
#include <cstdint>
#include <string>
#include <string_view>

#include "result/expected.h"
#include "runtime/runtime.h"

namespace tallowbrine {

inline constexpr std::uint32_t kArgon2Version = 0x13;
inline constexpr std::uint32_t kArgon2MemoryKib = 19456;
inline constexpr std::uint32_t kArgon2Iterations = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;
inline constexpr std::size_t kArgon2TagBytes = 32;

// The hash text of `password` with `salt`; the same inputs always give the same text.
// Fails with "Invalid salt" when the salt's padded standard base64 form breaks the PHC salt
// rules (4 to 64 characters, no "="), i.e. unless the salt has 3 to 48 bytes, a multiple of
// 3; with "Failed to hash password" when Argon2 refuses (a salt below 8 bytes).
// Slow on purpose: allocates 19 MiB and runs on the calling thread.
Expected<std::string, std::string> hash_password(std::string_view password, std::string_view salt);

// The same, computed on the runtime's compute pool (runtime/compute_pool.h): a burst of
// logins queues there instead of holding the worker threads that serve the relay.
runtime::Task<Expected<std::string, std::string>> hash_password_pooled(std::string password, std::string salt);

// A new salt: the hyphenated lower-case text of a random version-4 UUID (36 characters).
std::string new_salt();

// Whether the hash of an offered password equals the stored hash, in constant time.
bool password_hash_matches(std::string_view offered, std::string_view stored);

}  // namespace tallowbrine
