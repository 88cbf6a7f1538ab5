#pragma once
// The policy store as the policy engine sees it: loads the role links and rules one check
// needs into the engine's model, and stores a rule being granted.
//
// The engine calls it only while it holds the enforcer lock exclusively (enforcer.h), so at
// most one store operation runs at a time in the process.
#include <string>
#include <string_view>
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
class PolicyModel {
 public:
  void add_rule(PolicyRule rule) { rules_.push_back(std::move(rule)); }
  void add_link(RoleLink link) { links_.push_back(std::move(link)); }
  void clear() {
    rules_.clear();
    links_.clear();
  }
  const std::vector<PolicyRule>& rules() const noexcept { return rules_; }
  const std::vector<RoleLink>& links() const noexcept { return links_; }

 private:
  std::vector<PolicyRule> rules_;
  std::vector<RoleLink> links_;
};

// What one load asks for. `p`: subject, object, action; `g`: user, role. The store reads
// the subject and the user; with an object and an action also given it loads only the rules
// that could decide that request (point look-ups), else every rule of each subject (scans).
struct LoadFilter {
  std::vector<std::string> p;
  std::vector<std::string> g;
  // The key of the subject's own rule (p[0], p[1], p[2]) when the caller built it ahead, as
  // keys::subject_policy_key does, so that a check builds it before it takes the enforcer
  // lock; empty: the load builds it.
  std::string own_key{};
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
