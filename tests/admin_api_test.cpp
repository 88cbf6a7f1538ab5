/*
 * Runs the login and add-policy handlers and the strict JSON body reader on tables of inputs and
 * checks the answers. A row for a handler goes through a helper that builds the request, lends the
 * handler the row's own FakeAuth and blocks until the coroutine ends, after which the response is
 * compared. Where the order of a handler's steps matters, take_calls then shows whether the double
 * was asked, since a request refused early must leave no call behind. The JsonBody tests call the
 * parser and the content-type check directly, with no request or double.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <array>

#include "admin/api/authn.h"
#include "admin/api/authz.h"
#include "admin/json_body.h"
#include "admin_test_support.h"
#include "auth/base64.h"

namespace tallowbrine::admin::api {
namespace {

using boost::beast::http::verb;
using testing::FakeAuth;
using testing::header_of;
using testing::make_request;
using testing::run_task;

// Both types are compared whole, so a charset missing from the text type or added to the JSON type
// fails a test.
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";

struct Answer {
  unsigned status;
  std::string type;
  std::string body;
};

// A response without a content type also fails here, because header_of then returns "<absent>",
// which matches neither type.
void expect_answer(const http::HttpResponse& response, const Answer& expected) {
  EXPECT_EQ(response.status, expected.status);
  EXPECT_EQ(header_of(response, "content-type"), expected.type);
  EXPECT_EQ(response.body, expected.body);
}

// For rows whose base64 must itself be correct, so that the case turns on the decoded bytes. Rows
// about broken base64 spell the header out instead.
std::string basic(std::string_view credentials) { return "Basic " + base64::encode_standard(credentials); }

http::HttpResponse login(FakeAuth& auth, std::vector<std::pair<std::string, std::string>> headers) {
  // The deleter does nothing because the double belongs to the test's stack. This holds only as
  // long as no copy of the pointer is used after the test's FakeAuth is gone; run_task returns
  // when the handler has ended.
  auto shared = std::shared_ptr<FakeAuth>(&auth, [](FakeAuth*) {});
  http::HttpRequest request = make_request(verb::post, "/api/v1/auth", std::move(headers), "ignored body");
  // The pointer and the request are parameters, not captures, so they live in the coroutine's
  // frame until it ends, and the handler may refer to them across suspensions.
  return run_task([](AdminAuthPtr a, http::HttpRequest r) -> runtime::Task<http::HttpResponse> {
    co_return co_await authn_handler(a, r);
  }(shared, std::move(request)));
}

// Plain text goes with the 400 answers, which the handler gives before the double is asked; the
// 200 and 401 answers are JSON.
TEST(LoginApi, AnswersEveryCase) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    Answer expected;
    std::string authenticated;  // the call the double saw, if any
  };
  const std::string no_auth = "`Authorization` header is missing";
  const std::string invalid = "`Authorization` header contains invalid characters";
  const std::string not_basic = "`Authorization` header must be for basic authentication";
  const std::string undecodable = "`Authorization` header could not be decoded";
  // The rows follow the header inward: present, legal characters, scheme, base64, UTF-8, password.
  // The scheme is matched with its case, so "basic" is refused, and a second space after it counts
  // as part of the base64 and spoils it. Of two authorization headers the first is used. "admin"
  // without a colon has no password and is refused without a call, while "admin:" has an empty one
  // and does reach the double, which rejects it.
  const std::vector<Case> cases = {
      {{}, {400, kText, no_auth}, ""},
      {{{"authorization", "Basic \x01"}}, {400, kText, invalid}, ""},
      {{{"authorization", "Basic \xc3\xa9"}}, {400, kText, invalid}, ""},
      {{{"authorization", "Basic"}}, {400, kText, not_basic}, ""},
      {{{"authorization", "basic " + base64::encode_standard("admin:secret")}}, {400, kText, not_basic}, ""},
      {{{"authorization", "Bearer tok.admin"}}, {400, kText, not_basic}, ""},
      {{{"authorization", "Basic YWRtaW46c2VjcmV0"}}, {200, kJson, "{\"token\":\"tok.admin\"}"},
       "authenticate admin:secret"},
      {{{"authorization", "Basic YWRtaW46c2VjcmV0"}, {"authorization", "Basic eA=="}},
       {200, kJson, "{\"token\":\"tok.admin\"}"}, "authenticate admin:secret"},
      {{{"authorization", "Basic YQ"}}, {400, kText, undecodable}, ""},           // padding left out
      {{{"authorization", "Basic YR=="}}, {400, kText, undecodable}, ""},         // non-zero trailing bits
      {{{"authorization", "Basic  YWRtaW46c2VjcmV0"}}, {400, kText, undecodable}, ""},
      {{{"authorization", basic("\xff\xfe:x")}}, {400, kText, undecodable}, ""},  // not UTF-8
      {{{"authorization", basic("admin")}}, {401, kJson, "{\"message\":\"No password provided\"}"}, ""},
      {{{"authorization", basic("admin:")}},
       {401, kJson, "{\"message\":\"Invalid username or password: Invalid password\"}"}, "authenticate admin:"},
      {{{"authorization", basic(":secret")}},
       {401, kJson, "{\"message\":\"Invalid username or password: User not found\"}"}, "authenticate :secret"},
      {{{"authorization", basic("Admin:secret")}},
       {401, kJson, "{\"message\":\"Invalid username or password: User not found\"}"}, "authenticate Admin:secret"},
      {{{"authorization", basic("x/y:a:b")}},
       {401, kJson, "{\"message\":\"Invalid username or password: User not found\"}"}, "authenticate x/y:a:b"},
  };
  for (const Case& c : cases) {
    // The row without headers has no first element to name, hence the separate text.
    SCOPED_TRACE(c.headers.empty() ? "no header" : c.headers[0].second);
    FakeAuth auth;
    expect_answer(login(auth, c.headers), c.expected);
    auto calls = auth.take_calls();
    EXPECT_EQ(calls.empty() ? "" : calls.front(), c.authenticated);
    // The line above looks at the first call only; this bound makes sure that no second one
    // followed it.
    EXPECT_LE(calls.size(), 1u);
  }
}

// Calls the handler directly, so the target in the request selects nothing. The content type is
// left to the caller, because some rows need it absent or wrong.
http::HttpResponse add_policy(FakeAuth& auth, std::vector<std::pair<std::string, std::string>> headers,
                              std::string body) {
  auto shared = std::shared_ptr<FakeAuth>(&auth, [](FakeAuth*) {});
  http::HttpRequest request = make_request(verb::post, "/api/v1/policy", std::move(headers), std::move(body));
  return run_task([](AdminAuthPtr a, http::HttpRequest r) -> runtime::Task<http::HttpResponse> {
    co_return co_await add_policy_handler(a, r);
  }(shared, std::move(request)));
}

const std::pair<std::string, std::string> kJsonType{"content-type", "application/json"};
const std::pair<std::string, std::string> kAdminBearer{"authorization", "Bearer tok.admin"};
// The valid body that other rows build on by padding it, cutting off a brace or adding members, so
// it must stay an object that starts with "{" and ends with "}".
const std::string kGrant = R"({"subject":"anon","object":"topic-any","action":"create"})";

// Shows the order of the steps by giving a request faults in two of them and expecting the error
// of the earlier one: a missing header is reported although the body is "{", and a broken body is
// reported although the token is bad.
TEST(AddPolicyApi, TakesHeaderThenBodyThenToken) {
  // One byte too long and not JSON either, so the 413 it must get shows that the size is judged
  // before the text is parsed.
  const std::string big(kJsonBodyLimit + 1, ' ');
  // Padded to exactly the limit, the longest body that may pass; spaces after the closing brace
  // are valid JSON.
  const std::string at_limit = kGrant + std::string(kJsonBodyLimit - kGrant.size(), ' ');
  // Distinct top-level keys up to the limit: each is compared with the three the target reads.
  std::string distinct_keys = "{";
  // The loop ends with at most 100 bytes left below the limit. An entry such as "k12":0, is short,
  // so there is still room for the 56 bytes of kGrant added next and for the 14 more that the last
  // row adds. Neither body can run into the 413 by accident.
  for (int i = 0; distinct_keys.size() + 100 < kJsonBodyLimit; ++i) distinct_keys += "\"k" + std::to_string(i) + "\":0,";
  // Without its opening brace the grant continues the object after the last comma, and its own
  // closing brace ends it.
  distinct_keys += kGrant.substr(1);
  // Only the start of the body is compared, so the parser's own wording after the fixed part of a
  // message may change freely.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
    std::string body_prefix;
    bool token_checked;
  };
  // The status tells the stages apart: 415 for the content type, 413 for the size, 400 for the
  // header or for text that is not JSON, 422 for JSON of the wrong shape, 401 for the token. The
  // target may be an object or an array of exactly three strings, so two elements give "invalid
  // length 2". "Bearer" with nothing after it still passes as a bearer header and fails only at
  // the token check. A content type passes with parameters, in another case, or with a subtype
  // ending in +json.
  const std::vector<Case> cases = {
      {{}, "", 400, "`Authorization` header is missing", false},
      {{kJsonType}, "{", 400, "`Authorization` header is missing", false},
      {{{"authorization", "Basic eDp5"}, kJsonType}, kGrant, 400, "`Authorization` header must be a bearer token",
       false},
      {{{"authorization", "bearer tok.admin"}, kJsonType}, kGrant, 400,
       "`Authorization` header must be a bearer token", false},
      {{{"authorization", "Bearer\ttok.admin"}, kJsonType}, kGrant, 400,
       "`Authorization` header must be a bearer token", false},
      {{{"authorization", "Bearer \x7f"}, kJsonType}, kGrant, 400,
       "`Authorization` header contains invalid characters", false},
      {{kAdminBearer}, kGrant, 415, "Expected request with `Content-Type: application/json`", false},
      {{kAdminBearer, {"content-type", "text/plain"}}, kGrant, 415, "Expected request with", false},
      {{kAdminBearer, {"content-type", "application/jsonx"}}, kGrant, 415, "Expected request with", false},
      {{kAdminBearer, {"content-type", "json"}}, kGrant, 415, "Expected request with", false},
      {{{"authorization", "Bearer bad"}, kJsonType}, big, 413,
       "Failed to buffer the request body: length limit exceeded", false},
      {{{"authorization", "Bearer bad"}, kJsonType}, "{\"subject\":", 400,
       "Failed to parse the request body as JSON: ", false},
      {{{"authorization", "Bearer bad"}, kJsonType}, "{} x", 400, "Failed to parse the request body as JSON: ",
       false},
      {{{"authorization", "Bearer bad"}, kJsonType}, "{\"a\":1,}", 400,
       "Failed to parse the request body as JSON: ", false},
      {{{"authorization", "Bearer bad"}, kJsonType}, std::string(200, '[') + std::string(200, ']'), 400,
       "Failed to parse the request body as JSON: ", false},
      {{{"authorization", "Bearer bad"}, kJsonType}, R"(["anon","topic-any"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 2", false},
      {{{"authorization", "Bearer bad"}, kJsonType},
       R"({"subject":"anon","object":"topic-any","action":"create","subject":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `subject`", false},
      {{{"authorization", "Bearer bad"}, kJsonType}, R"({"subject":"anon","object":"topic-any"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `action`", false},
      {{{"authorization", "Bearer bad"}, kJsonType}, R"({"subject":1,"object":"topic-any","action":"create"})",
       422, "Failed to deserialize the JSON body into the target type: invalid type: integer `1`", false},
      {{{"authorization", "Bearer bad"}, kJsonType}, R"("anon")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string", false},
      {{{"authorization", "Bearer bad"}, kJsonType}, R"(["anon","topic-any","create",{"x":[1]}])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 4, expected fewer elements in array",
       false},
      {{{"authorization", "Bearer bad"}, kJsonType}, R"({"subject":{"k":["v"]},"object":"topic-any","action":"create"})",
       422, "Failed to deserialize the JSON body into the target type: invalid type: map, expected a string", false},
      {{{"authorization", "Bearer bad"}, kJsonType}, R"([["anon"],"topic-any","create"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected a string", false},
      {{{"authorization", "Bearer bad"}, kJsonType}, kGrant, 401, "{\"message\":\"Invalid JWT: Invalid JWT\"}",
       true},
      {{{"authorization", "Bearer"}, kJsonType}, kGrant, 401, "{\"message\":\"Invalid JWT: Invalid JWT\"}", true},
      {{{"authorization", "Bearer "}, kJsonType}, kGrant, 401, "{\"message\":\"Invalid JWT: Invalid JWT\"}", true},
      {{kAdminBearer, {"content-type", "application/json; charset=utf-8"}}, kGrant, 200, "{}", true},
      {{kAdminBearer, {"content-type", "Application/Problem+JSON"}}, kGrant, 200, "{}", true},
      {{kAdminBearer, kJsonType}, at_limit, 200, "{}", true},
      {{kAdminBearer, kJsonType}, distinct_keys, 200, "{}", true},
      {{kAdminBearer, kJsonType}, distinct_keys.substr(0, distinct_keys.size() - 1) + R"(,"subject":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `subject`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80) + " / " + c.body_prefix);
    FakeAuth auth;
    http::HttpResponse response = add_policy(auth, c.headers, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body.substr(0, c.body_prefix.size()), c.body_prefix);
    // The type can be told from the body, since the JSON answers here are objects and no
    // plain-text message begins with a brace.
    EXPECT_EQ(header_of(response, "content-type"), response.body.starts_with("{") ? kJson : kText);
    auto calls = auth.take_calls();
    // An accepted token leads to further calls after its validation, so only the presence of calls
    // is compared, not their number.
    EXPECT_EQ(!calls.empty(), c.token_checked);
  }
}

// These requests are well formed, so what decides is the content: the user named by the token, the
// subject, the object and the action. Refusals at this stage are JSON, unlike the plain-text ones
// for a faulty header or body.
TEST(AddPolicyApi, GrantsAndRefusesByContent) {
  struct Case {
    std::string token;
    std::string body;
    unsigned status;
    std::string message;  // empty: success "{}"
  };
  // The double turns "tok." into an empty user name and "tok.a:b" into "a:b", so the acting user
  // is checked as the subject is. An array is read as subject, object, action; an object may have
  // any order and extra members. A topic object needs exactly two parts after "topic:", neither
  // containing '/', and "READ" fails because case counts. Bob holds no rule in a fresh double, so
  // the double refuses his grant, and that refusal comes out as a 500.
  const std::vector<Case> cases = {
      {"tok.admin", kGrant, 200, ""},
      {"tok.admin", R"(["bob","topic:default-namespace:orders","read"])", 200, ""},
      {"tok.admin", R"({"action":"list","extra":[1,{"x":2}],"object":"topic:ns:t","subject":"bob"})", 200, ""},
      {"tok.", kGrant, 400, "Invalid request: User cannot be empty"},
      {"tok.a:b", kGrant, 400, "Invalid request: User cannot contain forbidden patterns"},
      {"tok.admin", R"(["","topic-any","create"])", 400, "Invalid request: User cannot be empty"},
      {"tok.admin", R"(["a/b","topic-any","create"])", 400, "Invalid request: User cannot contain forbidden patterns"},
      {"tok.admin", R"(["bob","topic:ns","read"])", 400, "Invalid request: Invalid object"},
      {"tok.admin", R"(["bob","queue:ns:t","read"])", 400, "Invalid request: Invalid object"},
      {"tok.admin", R"(["bob","topic:ns:t:u","read"])", 400, "Invalid request: Invalid object"},
      {"tok.admin", R"(["bob","topic:ns:a/b","read"])", 400,
       "Invalid request: Invalid object: a namespace or topic cannot contain '/'"},
      {"tok.admin", R"(["bob","topic:n/s:t","read"])", 400,
       "Invalid request: Invalid object: a namespace or topic cannot contain '/'"},
      {"tok.admin", R"(["bob","topic-any","READ"])", 400, "Invalid request: Invalid action"},
      {"tok.bob", kGrant, 500, "Failed to add policy: Actor not allowed to add permission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + " " + c.body);
    FakeAuth auth;
    http::HttpResponse response = add_policy(auth, {{"authorization", "Bearer " + c.token}, kJsonType}, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header_of(response, "content-type"), kJson);
    // The expected JSON can be put together by hand because no message in the table contains a
    // quote or backslash that would need escaping.
    EXPECT_EQ(response.body, c.message.empty() ? "{}" : "{\"message\":\"" + c.message + "\"}") << response.body;
    // A refused request stores nothing.
    if (c.status != 200) {
      EXPECT_TRUE(auth.rules.empty());
    }
  }
}

TEST(AddPolicyApi, RepeatedGrantIsTheStoreFailure) {
  // Both requests must share this double: the second fails because the first left its rule in the
  // set.
  FakeAuth auth;
  ASSERT_EQ(add_policy(auth, {kAdminBearer, kJsonType}, kGrant).status, 200u);
  EXPECT_EQ(auth.rules.count({"anon", "topic-any", Action::Create}), 1u);
  http::HttpResponse again = add_policy(auth, {kAdminBearer, kJsonType}, kGrant);
  EXPECT_EQ(again.status, 500u);
  EXPECT_EQ(again.body, "{\"message\":\"Failed to add policy: Failed to add policy because of engine logic\"}");
}

// The parser returns either a document or the text of a fault, so each check first asks which of
// the two it holds.
TEST(JsonBody, StrictParserDescribesFaultsAndRepeats) {
  const std::array<std::string_view, 3> members{"a", "c", "d"};
  // Of a repeated member the last value stays: "a" is 1 and then 4, "c" an array and then 0. The
  // "a" repeated inside "b" must not be reported.
  auto parsed = parse_json_strict(R"({"a":1,"b":{"a":2,"a":3},"a":4,"c":[{"c":1}],"x":[{"y":[1,{}]},"z"],"c":0,"d":{"e":{}}})",
                                  members);
  ASSERT_TRUE(std::holds_alternative<JsonDocument>(parsed));
  const JsonDocument& document = std::get<JsonDocument>(parsed);
  // Only the kept members' repeats at the top level are listed, each once; the other members
  // are dropped, whatever their values hold; an object or array in a kept member is built
  // empty: the target reads strings, and needs only the kind of anything else.
  EXPECT_EQ(document.repeated_top_level_members, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(boost::json::serialize(document.value), R"({"a":4,"c":0,"d":{}})");
  // Of a top-level array, as many elements as the target has members, composites empty; the
  // others are counted.
  struct ArrayCase {
    std::string_view text, built;
    // Counts the elements of the input, not of the built value: the second row has seven but
    // builds three. Without it a caller could not tell an array of the right length from one that
    // is too long.
    std::size_t size;
  };
  const ArrayCase arrays[] = {
      {R"([{"b":1},"x",[{"c":2}]])", R"([{},"x",[]])", 3},
      {R"(["s","o","a","x",{"y":[1]},["z"],4])", R"(["s","o","a"])", 7},
      {R"(["s"])", R"(["s"])", 1},
      {"[]", "[]", 0},
  };
  for (const ArrayCase& c : arrays) {
    SCOPED_TRACE(c.text);
    auto array = parse_json_strict(c.text, members);
    ASSERT_TRUE(std::holds_alternative<JsonDocument>(array));
    EXPECT_EQ(boost::json::serialize(std::get<JsonDocument>(array).value), c.built);
    EXPECT_EQ(std::get<JsonDocument>(array).top_level_array_size, c.size);
  }
  // A dropped member is still read: its faults are the body's.
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\":1}{}", "/*c*/{}", "\"\xff\"", "tru", "01",
                               "{\"b\":[1,]}", "{\"b\":\"\xff\"}", "{\"b\":{\"x\" 1}}"}) {
    SCOPED_TRACE(bad);
    auto result = parse_json_strict(bad, members);
    // The wording is not fixed here, only that a fault has a description.
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_FALSE(std::get<std::string>(result).empty());
  }
  // The limit is inclusive: arrays nested exactly kJsonMaxDepth deep are accepted, and one level
  // more is a fault.
  EXPECT_TRUE(std::holds_alternative<JsonDocument>(
      parse_json_strict(std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']'), members)));
  EXPECT_TRUE(std::holds_alternative<std::string>(
      parse_json_strict(std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']'), members)));
  // The enclosing object is a level too, so kJsonMaxDepth arrays inside it are one too many. Being
  // in the dropped member "b" does not exempt them.
  EXPECT_TRUE(std::holds_alternative<std::string>(
      parse_json_strict("{\"b\":" + std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']') + "}", members)));
}

// Accepted are "application" with the subtype json, or with one ending in +json that has a name
// before the plus. Case is ignored, and parameters may follow if they are complete: "charset"
// without a value makes the whole type invalid.
TEST(JsonBody, ContentTypes) {
  for (std::string_view good : {"application/json", "APPLICATION/JSON", "application/json;charset=utf-8",
                                "application/json ; charset=\"utf-8\"", "application/vnd.api+json"}) {
    EXPECT_TRUE(is_json_content_type(good)) << good;
  }
  for (std::string_view bad : {"", "application", "application/", "text/json", "application/json5",
                               "application/+json", "application/json; charset", "application/json\x01",
                               "application /json", "application/json\xc3\xa9"}) {
    EXPECT_FALSE(is_json_content_type(bad)) << bad;
  }
}

}  // namespace
}  // namespace tallowbrine::admin::api
