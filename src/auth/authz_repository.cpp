/*
 * Turns role links and policy rules into storage keys and back, holding no state of its own: each
 * call works directly on the storage it is given. Reads either scan a key prefix and parse the
 * keys found, or test one exact key for presence. Writes go through compare-and-swap against an
 * absent key, so an entry is never overwritten. A rule is stored under two keys, subject-first and
 * object-first, and the rule checks here look only at the subject-first one.
 */
#include "auth/authz_repository.h"

namespace tallowbrine::authz_repository {
Expected<std::vector<std::string>, std::string> get_role_links(const storage::Storage& db, std::string_view user) {
  const std::string prefix = keys::role_link_prefix(user);
  auto entries = db.scan(storage::bytes_of(prefix), {}, kScanLimit);
  if (!entries) return unexpected(std::string(entries.error()));
  std::vector<std::string> roles;
  roles.reserve(entries->size());
  // The role is read from the key alone; the value is ignored, since links are written with an
  // empty one.
  for (const auto& [key, value] : *entries) roles.push_back(keys::parse_role_link(storage::text_of(key)));
  return roles;
}

Expected<std::vector<keys::PolicyRule>, std::string> get_policies(const storage::Storage& db,
                                                                  const PolicyFilter& filter) {
  if (!filter.subject) {
    // Nothing in the system asks by object alone.
    return unexpected(std::string(kNoSubjectOrObject));
  }
  std::string prefix(keys::kPolicyRoot);
  prefix += "/s/";
  prefix += *filter.subject;
  if (filter.object) {
    prefix += "/o/";
    prefix += *filter.object;
  }
  // The closing slash ends the last name, so a scan for subject "ann" does not also pick up the
  // rules of "anna". With object "t1" the prefix becomes the root followed by "/s/ann/o/t1/".
  prefix += '/';
  auto entries = db.scan(storage::bytes_of(prefix), {}, kScanLimit);
  if (!entries) return unexpected(std::string(entries.error()));
  std::vector<keys::PolicyRule> rules;
  rules.reserve(entries->size());
  for (const auto& [key, value] : *entries) {
    auto rule = keys::parse_policy_key(storage::text_of(key));
    // One unreadable key discards the rules gathered so far, so a caller never takes a partial
    // list for a complete one.
    if (!rule) return unexpected(std::move(rule).error());
    rules.push_back(std::move(rule).value());
  }
  return rules;
}

Expected<bool, std::string> has_policy(const storage::Storage& db, std::string_view subject, std::string_view object,
                                       std::string_view action) {
  return has_policy_key(db, keys::subject_policy_key(subject, object, action));
}

Expected<bool, std::string> has_policy_key(const storage::Storage& db, std::string_view key) {
  auto present = db.contains(storage::bytes_of(key));
  if (!present) return unexpected(std::string(present.error()));
  return *present;
}

Expected<void, StoreFailure> insert_policy(const storage::Storage& db, std::string_view subject,
                                           std::string_view object, std::string_view action) {
  // Such keys would not read back, and every later load of the subject would fail on them.
  if (subject.find('/') != std::string_view::npos || object.find('/') != std::string_view::npos) {
    return unexpected(StoreFailure{std::string(kSlashInRule)});
  }
  const std::string value = keys::policy_rule_value(subject, object, action);
  const std::string first = keys::policy_key({std::string(subject), std::string(object), std::string(action),
                                              keys::KeyCategory::Subject, keys::KeyCategory::Object,
                                              keys::KeyCategory::Action});
  // An expected value of nullopt means the key must be absent. Both causes of failure give the
  // same text, so only the comparison with kCompareMismatch tells a duplicate rule from a storage
  // failure.
  if (auto written = db.insert_compare(storage::bytes_of(first), std::nullopt, storage::bytes_of(value)); !written) {
    return unexpected(StoreFailure{std::string(kAlreadyDefined), written.error() == storage::kCompareMismatch});
  }
  const std::string second = keys::policy_key({std::string(subject), std::string(object), std::string(action),
                                               keys::KeyCategory::Object, keys::KeyCategory::Subject,
                                               keys::KeyCategory::Action});
  // The first key stays: checks read only it, so the rule is in force from here on.
  if (auto written = db.insert_compare(storage::bytes_of(second), std::nullopt, storage::bytes_of(value)); !written) {
    // A repeat of the call after this failure stops at the first key and reports already_stored as
    // true.
    return unexpected(StoreFailure{std::string(kAlreadyDefined)});
  }
  return {};
}

Expected<void, StoreFailure> insert_role_link(const storage::Storage& db, std::string_view user, std::string_view role) {
  const std::string key = keys::role_link_key(user, role);
  if (auto written = db.insert_compare(storage::bytes_of(key), std::nullopt, storage::Bytes{}); !written) {
    // Unlike insert_policy, a duplicate link is told from a storage failure by the text alone;
    // already_stored stays false for both.
    return unexpected(StoreFailure{std::string(written.error())});
  }
  return {};
}

}  // namespace tallowbrine::authz_repository
