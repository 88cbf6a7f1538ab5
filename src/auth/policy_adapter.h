#pragma once
// The policy store as the policy engine sees it: loads the role links and rules one check
// needs into the engine's model, and stores a rule being granted.
//
// The engine calls it only while it holds the enforcer lock exclusively (enforcer.h), so at
// most one store operation runs at a time in the process.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/authz_repository.h"
#include "result/expected.h"
#include "storage/vorl.h"

namespace tallowbrine {

// A rule of the access model: the subject (or a role) may do the action on the object.
using PolicyRule = keys::PolicyRule;

struct RoleLink {
  std::string user;
  std::string role;
  bool operator==(const RoleLink&) const = default;
};

// The working state of one check: what the last load put in.
//
// A check clears and refills it under the enforcer lock, so its entries are kept for the
// next load instead of being freed: a refill assigns into their texts, and a check that
// loads no more than the one before allocates nothing while it holds the lock.
class PolicyModel {
 public:
  void add_rule(std::string_view subject, std::string_view object, std::string_view action) {
    PolicyRule& rule = next(rules_, rule_count_);
    rule.subject.assign(subject);
    rule.object.assign(object);
    rule.action.assign(action);
  }
  void add_rule(PolicyRule rule) { next(rules_, rule_count_) = std::move(rule); }
  void add_link(std::string_view user, std::string_view role) {
    RoleLink& link = next(links_, link_count_);
    link.user.assign(user);
    link.role.assign(role);
  }
  void clear() {
    drop(rules_, rule_count_);
    drop(links_, link_count_);
  }
  std::span<const PolicyRule> rules() const noexcept { return {rules_.data(), rule_count_}; }
  std::span<const RoleLink> links() const noexcept { return {links_.data(), link_count_}; }

 private:
  // At most this many entries of each kind are kept past a clear: a load of many rules (a
  // scan) must not pin their memory for good.
  static constexpr std::size_t kKeptEntries = 8;

  template <typename Entry>
  static Entry& next(std::vector<Entry>& entries, std::size_t& count) {
    if (count == entries.size()) entries.emplace_back();
    return entries[count++];
  }
  template <typename Entry>
  static void drop(std::vector<Entry>& entries, std::size_t& count) {
    if (entries.size() > kKeptEntries) entries.resize(kKeptEntries);
    count = 0;
  }

  // The first `*_count_` entries are the model's; those after them are kept for reuse.
  std::vector<PolicyRule> rules_;
  std::size_t rule_count_ = 0;
  std::vector<RoleLink> links_;
  std::size_t link_count_ = 0;
};

// What one load asks for. `p`: subject, object, action; `g`: user, role. The store reads
// the subject and the user; with an object and an action also given it loads only the rules
// that could decide that request (point look-ups), else every rule of each subject (scans).
// The texts are read where the caller keeps them, for the duration of the load.
struct LoadFilter {
  std::array<std::string_view, 3> p;
  std::array<std::string_view, 2> g;
  // The key of the subject's own rule (p[0], p[1], p[2]) when the caller built it ahead, as
  // keys::subject_policy_key does, so that a check builds it before it takes the enforcer
  // lock; empty: the load builds it.
  std::string_view own_key{};
};

class PolicyAdapter {
 public:
  explicit PolicyAdapter(storage::Storage database) : database_(std::move(database)) {}

  // Adds the user's role links (at most 1,000), then the rules of each role in key order,
  // then the subject's own. A failed scan or a stored key that does not read back ends the
  // load with its text; what earlier subjects added stays. With an object and an action in
  // the filter (one request to decide), the subject's own rule is looked up first, and when
  // it is there it is all that is loaded: it allows the request, whatever the roles hold.
  Expected<void, std::string> load_filtered_policy(PolicyModel& model, const LoadFilter& filter) const;

  // Section "p" / type "p": the rule (subject, object, action); "g" / "g": a role link (user,
  // role). Fails with "Invalid policy rule" (too few texts), "Invalid section and policy type",
  // or the store's own failure. true: added.
  Expected<bool, authz_repository::StoreFailure> add_policy(std::string_view section, std::string_view policy_type,
                                                            const std::vector<std::string>& rule) const;

  bool is_filtered() const noexcept { return true; }

  // The engine's other adapter operations: this system never calls them; each only writes
  // its line to standard output.
  void load_policy() const;
  void save_policy() const;
  void clear_policy() const;
  void add_policies() const;
  void remove_policy() const;
  void remove_policies() const;
  void remove_filtered_policy() const;

 private:
  storage::Storage database_;
};

}  // namespace tallowbrine
