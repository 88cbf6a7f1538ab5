/*
 * Turns a policy request into a grant made in the name of the token's holder. The handler takes
 * the Bearer token, reads the body into an AddPolicyRequest, validates the token, parses the texts
 * into typed values and finally calls add_policy. Each step either yields its value or ends the
 * request with its own answer, so the order of the steps decides which error a caller with several
 * mistakes sees.
 */
#include "admin/api/authz.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>

#include "admin/api/api_message.h"
#include "admin/extractors.h"
#include "admin/responses.h"
#include "auth/object.h"
#include "auth/user.h"

namespace tallowbrine::admin::api {

namespace {

namespace json = boost::json;

// The order is relied on three times: as the slot numbers in from_json, as the positions in the
// array form, and as the member order of AddPolicyRequest.
constexpr std::array<std::string_view, 3> kFields = {"subject", "object", "action"};
constexpr std::string_view kTypeName = "struct AddPolicyRequest";

// "string \"x\"", "integer `1`", "map": how a misplaced value is named in a shape error.
std::string describe(const json::value& value) {
  // Scalars are named with their JSON text, containers by kind alone, so an error does not echo a
  // whole nested value.
  switch (value.kind()) {
    case json::kind::string: return "string " + json::serialize(value);
    case json::kind::int64:
    case json::kind::uint64: return "integer `" + json::serialize(value) + "`";
    case json::kind::double_: return "floating point `" + json::serialize(value) + "`";
    case json::kind::bool_: return "boolean `" + json::serialize(value) + "`";
    case json::kind::null: return "null";
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

// For {"subject":1} this gives "invalid type: integer `1`, expected a string".
std::string invalid_type(const json::value& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

http::HttpResponse invalid_request(std::string_view reason) {
  return ApiMessage::into_response(400, "Invalid request: " + std::string(reason));
}

}  // namespace

// Collects the three texts into slots indexed like kFields, from either form of body. Members are
// checked in document order and the first bad one answers; absent ones are looked for only after
// the whole object has been walked.
std::variant<AddPolicyRequest, http::HttpResponse> AddPolicyRequest::from_json(const JsonDocument& document) {
  std::array<std::optional<std::string>, 3> fields;
  if (const json::object* object = document.value.if_object()) {
    for (const auto& member : *object) {
      auto named = std::find(kFields.begin(), kFields.end(), std::string_view(member.key()));
      if (named == kFields.end()) continue;
      const auto& repeated = document.repeated_top_level_members;
      // Repeats are looked up in the document's own list, which is filled before this point,
      // rather than detected from the slots. Only the three known names reach this test, so a
      // repeated unknown member is ignored.
      if (std::find(repeated.begin(), repeated.end(), *named) != repeated.end()) {
        return shape_error("duplicate field `" + std::string(*named) + "`");
      }
      if (!member.value().is_string()) return shape_error(invalid_type(member.value(), "a string"));
      fields[named - kFields.begin()] = std::string(member.value().get_string());
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (!fields[i]) return shape_error("missing field `" + std::string(kFields[i]) + "`");
    }
  } else if (const json::array* array = document.value.if_array()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      // The length reported is the number of elements found: ["a","b"] fails at i = 2 with
      // "invalid length 2".
      if (i >= array->size()) {
        return shape_error("invalid length " + std::to_string(i) + ", expected " + std::string(kTypeName) +
                           " with 3 elements");
      }
      if (!(*array)[i].is_string()) return shape_error(invalid_type((*array)[i], "a string"));
      fields[i] = std::string((*array)[i].get_string());
    }
    // Runs after the first three elements have passed, so a wrong type among them is reported
    // before the excess. Five strings give "invalid length 5, expected fewer elements in array".
    if (document.top_level_array_size > kFields.size()) {
      return shape_error("invalid length " + std::to_string(document.top_level_array_size) +
                         ", expected fewer elements in array");
    }
  } else {
    return shape_error(invalid_type(document.value, kTypeName));
  }
  // Every slot is filled here, since both branches above return on a gap; the dereferences depend
  // on that.
  return AddPolicyRequest{std::move(*fields[0]), std::move(*fields[1]), std::move(*fields[2])};
}

runtime::Task<std::variant<AddPolicyRequest, http::HttpResponse>> AddPolicyRequest::extract(
    http::HttpRequest& request) {
  auto reading = json_body(request, kFields);
  auto body = co_await std::move(reading);
  if (auto* rejection = std::get_if<http::HttpResponse>(&body)) co_return std::move(*rejection);
  co_return from_json(std::get<JsonDocument>(body));
}

runtime::Task<http::HttpResponse> add_policy_handler(AdminAuthPtr auth, http::HttpRequest& request) {
  // A bad Authorization header is answered before the body is read. The token itself is validated
  // only after the body has parsed, so a malformed body is reported even when the token would be
  // refused.
  auto bearer = bearer_token(request);
  if (auto* rejection = std::get_if<http::HttpResponse>(&bearer)) co_return std::move(*rejection);
  // Named tasks rather than temporaries inside co_await: g++ 12 mis-destroys those.
  auto extracting = AddPolicyRequest::extract(request);
  auto extracted = co_await std::move(extracting);
  if (auto* rejection = std::get_if<http::HttpResponse>(&extracted)) co_return std::move(*rejection);
  AddPolicyRequest body = std::get<AddPolicyRequest>(std::move(extracted));

  auto validation = auth->validate_token(std::get<std::string>(std::move(bearer)));
  Expected<std::string, std::string> token_subject = co_await std::move(validation);
  if (!token_subject) co_return ApiMessage::into_response(401, "Invalid JWT: " + token_subject.error());
  // The granter comes from the validated token and not from the body, so a request cannot name
  // someone else as the one granting.
  Expected<User, std::string> actor = user_from_text(token_subject.value());
  if (!actor) co_return invalid_request(actor.error());
  Expected<User, std::string> subject = user_from_text(body.subject);
  if (!subject) co_return invalid_request(subject.error());
  Expected<Object, std::string> object = Object::from_text(body.object);
  if (!object) co_return invalid_request(object.error());
  // "/" separates the parts of the stored policy keys: a name holding it would file the
  // rule under another key than the checks look for.
  if (object->namespace_name().find('/') != std::string::npos || object->topic_name().find('/') != std::string::npos) {
    co_return invalid_request("Invalid object: a namespace or topic cannot contain '/'");
  }
  // Checked before the service is called, so an unknown action leaves the stored policies
  // untouched.
  Expected<Action, std::string> action = action_from_text(body.action);
  if (!action) co_return invalid_request(action.error());

  // Nothing above looks at whether the actor holds the right; that decision is left to add_policy,
  // and any failure it returns is answered with 500.
  auto grant = auth->add_policy(std::move(actor.value()), std::move(subject.value()), std::move(object.value()),
                                action.value());
  Expected<void, std::string> granted = co_await std::move(grant);
  if (!granted) co_return ApiMessage::into_response(500, "Failed to add policy: " + granted.error());
  co_return json_answer(200, "{}");
}

}  // namespace tallowbrine::admin::api
