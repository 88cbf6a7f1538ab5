/*
 * Derives password hashes with Argon2id, makes the salts for them and compares the results. The
 * salt makes a round trip through base64 so that the PHC salt rules apply to its text form, while
 * Argon2 receives the decoded bytes. The pooled variant runs the same function on the compute
 * pool.
 */
#include "auth/password.h"

#include <argon2.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "auth/base64.h"
#include "auth/constant_time.h"
#include "runtime/compute_pool.h"

#include <openssl/crypto.h>

namespace tallowbrine {
namespace {

// The salt rules of the PHC string format.
constexpr std::size_t kMinSaltChars = 4;
constexpr std::size_t kMaxSaltChars = 64;

// '=' is not in the set, and that is what turns away salts whose base64 form needs padding.
bool phc_salt_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '/';
}

bool valid_phc_salt(std::string_view salt) {
  if (salt.size() < kMinSaltChars || salt.size() > kMaxSaltChars) return false;
  for (char c : salt) {
    if (!phc_salt_char(c)) return false;
  }
  return true;
}

}  // namespace

Expected<std::string, std::string> hash_password(std::string_view password, std::string_view salt) {
  // A 36-byte UUID text becomes 48 characters without padding and passes; a 10-byte salt becomes
  // 16 characters ending in "==" and fails.
  const std::string salt_string = base64::encode_standard(salt);
  if (!valid_phc_salt(salt_string)) return unexpected("Invalid salt");
  auto salt_bytes = base64::decode_standard(salt_string);
  // The password limit also keeps the later cast of its size to 32 bits from losing anything.
  if (!salt_bytes.ok() || password.size() > ARGON2_MAX_PWD_LENGTH) return unexpected("Failed to hash password");

  std::string tag(kArgon2TagBytes, '\0');
  std::string pwd(password);  // argon2_context wants mutable buffers; it does not write them
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(tag.data());
  ctx.outlen = static_cast<std::uint32_t>(tag.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(salt_bytes->data());
  ctx.saltlen = static_cast<std::uint32_t>(salt_bytes->size());
  ctx.t_cost = kArgon2Iterations;
  ctx.m_cost = kArgon2MemoryKib;
  ctx.lanes = kArgon2Lanes;
  ctx.threads = kArgon2Lanes;
  ctx.version = kArgon2Version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  // Wiped before the result is looked at, so the copy is cleared on failure as well.
  OPENSSL_cleanse(pwd.data(), pwd.size());
  if (rc != ARGON2_OK) return unexpected("Failed to hash password");
  return base64::encode_standard_unpadded(tag);
}

runtime::Task<Expected<std::string, std::string>> hash_password_pooled(std::string password, std::string salt) {
  // The closure owns both texts, since the work runs on another thread; it is mutable so that it
  // can wipe its password after hashing.
  auto hash = [password = std::move(password), salt = std::move(salt)]() mutable {
    auto hashed = hash_password(password, salt);
    OPENSSL_cleanse(password.data(), password.size());
    return hashed;
  };
  co_return co_await runtime::run_compute(std::move(hash));
}

std::string new_salt() {
  // One generator per thread, because a Boost generator must not be shared between threads without
  // a lock.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

bool password_hash_matches(std::string_view offered, std::string_view stored) {
  return constant_time_equal(offered, stored);
}

}  // namespace tallowbrine
