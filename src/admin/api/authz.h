#pragma once
// POST /api/v1/policy: the holder of a Bearer token grants (subject, object, action).
// Taken before the handler, in this order, the first failure answering: the Bearer token
// (400 plain text), then the JSON body as an AddPolicyRequest (415/413/400/422 plain text).
// Then, as ApiMessage answers: 401 "Invalid JWT: " + e; 400 "Invalid request: " + e for a
// bad user text, object or action; 500 "Failed to add policy: " + e. Success: 200 "{}".
#include <string>
#include <variant>

#include "admin/admin_auth.h"
#include "admin/json_body.h"
#include "http/http_types.h"
#include "runtime/runtime.h"

namespace tallowbrine::admin::api {

struct AddPolicyRequest {
  std::string subject;
  std::string object;
  std::string action;

  // An object with the string members "subject", "object" and "action", each exactly once,
  // others ignored; or an array of exactly three strings in that order. Otherwise the 422
  // answer with the reason.
  static std::variant<AddPolicyRequest, http::HttpResponse> from_json(const JsonDocument& document);

  // The whole body extractor: JSON body, then from_json.
  static runtime::Task<std::variant<AddPolicyRequest, http::HttpResponse>> extract(http::HttpRequest& request);
};

runtime::Task<http::HttpResponse> add_policy_handler(AdminAuthPtr auth, http::HttpRequest& request);

}  // namespace tallowbrine::admin::api
