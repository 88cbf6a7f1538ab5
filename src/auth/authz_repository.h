#pragma once
// The storage steps of the policy store: reading a user's role links and rules, and writing
// rules and links once, by compare-and-swap against absence. Key layout: keys/authz_policy.h.
//
// Storage calls are synchronous (storage/vorl.h), so these are plain calls. The enforcer
// lock serialises every caller in the system (auth/enforcer.h).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/authz_policy.h"
#include "result/expected.h"
#include "storage/vorl.h"

namespace tallowbrine::authz_repository {

// Entries read by one prefix scan: roles and rules beyond the first this many keys of a
// prefix take no part in a scanned load.
inline constexpr std::size_t kScanLimit = 1000;

inline constexpr std::string_view kAlreadyDefined = "The policy being stored has already been defined";
inline constexpr std::string_view kSlashInRule = "Policy subject and object cannot contain '/'";
inline constexpr std::string_view kNoSubjectOrObject = "Must provide a subject or object";

struct PolicyFilter {
  std::optional<std::string> subject;
  std::optional<std::string> object;
  std::optional<std::string> action;
};

// A failed write: its text, and whether the rule was in force already (its key was there).
struct StoreFailure {
  std::string text;
  bool already_stored = false;
};

// The roles of `user` in key order (at most kScanLimit), or "Some sort of scan error".
Expected<std::vector<std::string>, std::string> get_role_links(const storage::Storage& db, std::string_view user);

// The rules of the filter's subject (narrowed to its object when given; the action is not
// used), in key order, at most kScanLimit. A key that does not read back fails the call.
Expected<std::vector<keys::PolicyRule>, std::string> get_policies(const storage::Storage& db,
                                                                  const PolicyFilter& filter);

// Whether the one rule (subject, object, action) is stored: a point look-up, whose cost does
// not depend on how many rules or topics exist.
Expected<bool, std::string> has_policy(const storage::Storage& db, std::string_view subject, std::string_view object,
                                       std::string_view action);
// The same for the rule's key as keys::subject_policy_key builds it.
Expected<bool, std::string> has_policy_key(const storage::Storage& db, std::string_view key);

// Writes the rule's two keys, subject key first. A subject or object with '/' is refused
// before anything is written. Either key already there (or a storage failure) gives
// kAlreadyDefined; a failure at the second key leaves the first one written.
Expected<void, StoreFailure> insert_policy(const storage::Storage& db, std::string_view subject,
                                           std::string_view object, std::string_view action);

// The link's one key, empty value; the storage wrapper's compare failure texts unchanged.
Expected<void, StoreFailure> insert_role_link(const storage::Storage& db, std::string_view user, std::string_view role);

}  // namespace tallowbrine::authz_repository
