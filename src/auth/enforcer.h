#pragma once
// The access model and our own small policy engine over it.
//
// The model (kAccessModel) is the system's fixed text; the engine decides by it directly:
// a request (subject, object, action) is allowed when a loaded rule has the request's object
// and action texts (byte for byte) and a subject that the request's subject holds. A subject
// holds itself and every role of a loaded link whose user it is; a role's own links are not
// loaded, so rights pass one level only. Every rule allows; there are no deny rules.
//
// The loaded rules are working state of one check: each load replaces them, so only the
// database carries rules from one check to the next. The engine is not thread-safe: it
// lives behind one exclusive lock (AuthService), held from a load to its decision.
#include <string>
#include <string_view>
#include <vector>

#include "auth/policy_adapter.h"
#include "result/expected.h"

namespace tallowbrine {

inline constexpr std::string_view kAccessModel =
    "\n"
    "# Each request to the enforcer has this format\n"
    "[request_definition]\n"
    "r = sub, obj, act\n"
    "\n"
    "# Each policy declaration has this format\n"
    "[policy_definition]\n"
    "p = sub, obj, act\n"
    "\n"
    "# g means subjects (users) have RBAC heirarchies, g2 means resources have RBAC heirarchies\n"
    "# They are 2 separate RBAC systems\n"
    "# Pelmor requires these to be underscores, so it is subject, role always\n"
    "[role_definition]\n"
    "g = _, _\n"
    "\n"
    "[policy_effect]\n"
    "e = some(where (p.eft == allow))\n"
    "\n"
    "[matchers]\n"
    "m = g(r.sub, p.sub) && r.obj == p.obj && r.act == p.act\n";

// Why a rule could not be added.
struct EnforcerFailure {
  enum class Kind {
    // The store refused the rule or failed; `already_stored` when it was there before.
    kStore,
    // The engine's own refusal (a rule that does not fit the model).
    kEngine,
  };
  Kind kind;
  std::string text;
  bool already_stored = false;
};

class Enforcer {
 public:
  explicit Enforcer(PolicyAdapter adapter) : adapter_(std::move(adapter)) {}

  // Empties the model and loads what the filter names; on failure no decision may be made
  // from the model.
  Expected<void, std::string> load_filtered_policy(const LoadFilter& filter);

  // The model's answer for the request over what the last load put in.
  bool enforce(std::string_view subject, std::string_view object, std::string_view action) const;

  // Stores the rule (subject, object, action) through the adapter, then adds it to the model.
  Expected<void, EnforcerFailure> add_policy(std::vector<std::string> rule);

  const PolicyModel& model() const noexcept { return model_; }
  const PolicyAdapter& adapter() const noexcept { return adapter_; }

 private:
  PolicyAdapter adapter_;
  PolicyModel model_;
};

}  // namespace tallowbrine
