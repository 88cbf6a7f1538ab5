/*
 * Drives the console's pages through their handlers, with a fake login service and temporary
 * storage. A request first yields a caller, from the authorization header or else the jwt cookie,
 * or a fixed 401. The home page and the topic page then render for that caller, and a token that
 * came in the header is handed back as a cookie. The topic page also scans the topic markers and
 * asks for each topic's rights, and a failure there replaces the whole page. Page bodies are
 * largely compared byte for byte, so the shared head and tail below must match the frame exactly.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admin/console/cookie_auth_extractor.h"
#include "admin/console/page_frame.h"
#include "admin/console/root.h"
#include "admin/console/topic.h"
#include "admin_test_support.h"
#include "auth/base64.h"
#include "keys/topic.h"

namespace tallowbrine::admin::console {
namespace {

using boost::beast::http::verb;
using testing::FakeAuth;
using testing::header_of;
using testing::make_request;
using testing::run_task;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::shared_ptr<FakeAuth> fake() { return std::make_shared<FakeAuth>(); }

// Returns either the caller or the finished rejection. The lambda captures nothing and takes the
// request and service as parameters, which are copied into the coroutine's frame and so stay alive
// across every suspension while r is used by reference.
std::variant<CookieAuthExtractor, http::HttpResponse> extract(std::shared_ptr<FakeAuth> auth, Headers headers) {
  http::HttpRequest request = make_request(verb::get, "/", std::move(headers));
  return run_task([](AdminAuthPtr a, http::HttpRequest r) -> runtime::Task<std::variant<CookieAuthExtractor, http::HttpResponse>> {
    co_return co_await CookieAuthExtractor::from_request_parts(r, a);
  }(auth, std::move(request)));
}

// Having exactly one header also proves that a refusal sets no cookie and no content type. A
// failed ASSERT leaves only this helper; the calling test goes on.
void expect_rejection(const http::HttpResponse& response) {
  EXPECT_EQ(response.status, 401u);
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(header_of(response, "www-authenticate"), "Basic realm=\"Restricted Area\"");
  EXPECT_EQ(response.body, "Unauthorized");
}

std::string basic(std::string_view credentials) { return "Basic " + base64::encode_standard(credentials); }

TEST(CookieAuthExtractor, ChoosesTheCredentialSource) {
  struct Case {
    Headers headers;
    std::string user;  // empty: the rejection
    std::string jwt;
    bool needs_cookie;
  };
  // Cookies are split at ';', blanks around name and value are trimmed, the name is case-sensitive
  // and the first jwt wins, even if a later one differs. A cookie header with byte 80 refuses the
  // request even beside a good Bearer token, whereas a readable cookie with a bad jwt does no harm
  // there. The scheme is case-sensitive too and is followed by exactly one space. needs_cookie is
  // true just for the header sources, since a browser that sent the cookie already has it.
  const std::vector<Case> cases = {
      {{}, "", "", false},
      {{{"cookie", "jwt=tok.admin"}}, "admin", "tok.admin", false},
      {{{"cookie", "a=b; jwt=tok.alice; jwt=tok.bob"}}, "alice", "tok.alice", false},
      {{{"cookie", " ;; \t jwt \t=\t tok.alice  ; x"}}, "alice", "tok.alice", false},
      {{{"cookie", "junk; =x; jwt=tok.alice"}}, "alice", "tok.alice", false},
      {{{"cookie", "JWT=tok.alice"}}, "", "", false},
      {{{"cookie", "jwt; other=tok.alice"}}, "", "", false},
      {{{"cookie", "jwt=\"tok.alice\""}}, "", "", false},  // quotes are kept, so the token is another
      {{{"cookie", "jwt=bad"}}, "", "", false},
      {{{"cookie", "jwt=tok.alice"}, {"cookie", "jwt=tok.bob"}}, "alice", "tok.alice", false},
      {{{"cookie", "x=\x80; jwt=tok.alice"}}, "", "", false},
      {{{"cookie", "x=\x80"}, {"authorization", "Bearer tok.alice"}}, "", "", false},
      {{{"authorization", "Bearer tok.alice"}, {"cookie", "jwt=bad"}}, "alice", "tok.alice", true},
      {{{"authorization", "Bearer bad"}, {"cookie", "jwt=tok.alice"}}, "", "", false},  // the header wins
      {{{"authorization", basic("admin:secret")}}, "admin", "tok.admin", true},
      {{{"authorization", basic("admin:wrong")}, {"cookie", "jwt=tok.admin"}}, "", "", false},
      {{{"authorization", basic("admin:se:cret")}}, "", "", false},
      {{{"authorization", basic("admin")}}, "", "", false},
      {{{"authorization", "Basic YWRtaW46c2VjcmV0"}}, "admin", "tok.admin", true},
      {{{"authorization", "Basic YWRtaW46c2VjcmV"}}, "", "", false},  // padding missing
      {{{"authorization", basic("\xff:x")}}, "", "", false},
      {{{"authorization", "basic " + base64::encode_standard("admin:secret")}}, "", "", false},
      {{{"authorization", "bearer tok.alice"}}, "", "", false},
      {{{"authorization", "Bearer"}}, "", "", false},
      {{{"authorization", "Bearer  tok.alice"}}, "", "", false},
      {{{"authorization", "Bearer tok.alice x"}}, "", "", false},
      {{{"authorization", "Token tok.alice"}}, "", "", false},
      {{{"authorization", "Bearer tok.\x01"}}, "", "", false},
  };
  for (const Case& c : cases) {
    // Only the first header is traced; the empty check comes first because headers[0] would not
    // exist.
    SCOPED_TRACE(c.headers.empty() ? "no headers" : c.headers[0].first + ": " + c.headers[0].second);
    auto outcome = extract(fake(), c.headers);
    if (c.user.empty()) {
      ASSERT_TRUE(std::holds_alternative<http::HttpResponse>(outcome));
      expect_rejection(std::get<http::HttpResponse>(outcome));
      // A rejected row holds no caller, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<CookieAuthExtractor>(outcome));
    const auto& caller = std::get<CookieAuthExtractor>(outcome);
    EXPECT_EQ(caller.username, c.user);
    EXPECT_EQ(caller.jwt, c.jwt);
    EXPECT_EQ(caller.needs_cookie, c.needs_cookie);
  }
}

TEST(CookieAuthExtractor, HeaderIsTheOnlySourceTriedWhenPresent) {
  auto auth = fake();
  (void)extract(auth, {{"authorization", "Bearer bad"}, {"cookie", "jwt=tok.admin"}});
  // The single recorded call shows that the cookie's good token was not even looked at after the
  // header's token failed.
  EXPECT_EQ(auth->take_calls(), (std::vector<std::string>{"validate bad"}));
}

TEST(CookieAuthExtractor, CookieIsSetOnlyForHeaderTokens) {
  http::HttpResponse response;
  // An earlier cookie is already present, to show that the new one replaces it: one header
  // remains, not two.
  response.headers.emplace_back("set-cookie", "old=1");
  auto with = set_token_cookie(CookieAuthExtractor{"admin", "tok.admin", true}, response);
  EXPECT_EQ(with.headers.size(), 1u);
  EXPECT_EQ(header_of(with, "set-cookie"), "jwt=tok.admin; Path=/; HttpOnly; SameSite=Strict");
  // Starts from the same response and still finds "old=1", so the first call must have left its
  // argument unchanged.
  auto without = set_token_cookie(CookieAuthExtractor{"admin", "tok.admin", false}, response);
  EXPECT_EQ(header_of(without, "set-cookie"), "old=1");
}

TEST(PageFrame, EscapesInsertedText) {
  // The five characters with a meaning in HTML are replaced; the slash and the non-ASCII letter
  // pass through as they are.
  EXPECT_EQ(html_escape("a<b>&\"c'd/é"), "a&lt;b&gt;&amp;&quot;c&#x27;d/é");
  EXPECT_EQ(script_string("aZ9 '\")<é😀"), "aZ9\\u0020\\u0027\\u0022\\u0029\\u003c\\u00e9\\ud83d\\ude00");
  EXPECT_EQ(script_string(""), "");
}

// Everything before the page's own content, with CR LF line ends. The whitespace-only line at the
// end belongs to the frame too, and losing it would break the exact comparisons.
const std::string kHead =
    "<!DOCTYPE html>\r\n<html lang=\"en\">\r\n<head>\r\n    <meta charset=\"UTF-8\">\r\n"
    "    <meta content=\"width=device-width, initial-scale=1.0\" name=\"viewport\">\r\n"
    "    <link href=\"static/output.css\" rel=\"stylesheet\">\r\n    <title>TallowBrine Console</title>\r\n"
    "</head>\r\n<body class=\"h-screen flex bg-gray-100\">\r\n\r\n<!-- Sidebar -->\r\n"
    "<aside class=\"w-64 h-full bg-gray-800 text-white flex flex-col\">\r\n"
    "    <div class=\"p-4 text-lg font-bold border-b border-gray-700\">\r\n        TallowBrine Console\r\n"
    "    </div>\r\n    <nav class=\"flex-1\">\r\n        <ul>\r\n            <li class=\"hover:bg-gray-700\">\r\n"
    "                <a class=\"block p-4\" href=\"/\">Home</a>\r\n            </li>\r\n"
    "            <li class=\"hover:bg-gray-700\">\r\n                <a class=\"block p-4\" href=\"/topic\">Topics</a>\r\n"
    "            </li>\r\n        </ul>\r\n    </nav>\r\n</aside>\r\n\r\n<!-- Main Content Area -->\r\n"
    "<div class=\"flex-1 flex flex-col\">\r\n    <header class=\"p-4 bg-white shadow-md\">\r\n"
    "        <h1 class=\"text-2xl font-semibold\">Welcome to TallowBrine Console</h1>\r\n    </header>\r\n\r\n"
    "    <main class=\"flex-1 p-8 bg-gray-50\">\r\n        \r\n";
// Ends in a lone CR with no LF after it; the comparison of whole bodies depends on that.
const std::string kTail =
    "\r\n    </main>\r\n\r\n    <footer class=\"p-4 bg-gray-200 text-center\">\r\n    </footer>\r\n</div>\r\n\r\n"
    "</body>\r\n</html>\r";

http::HttpResponse get_page(std::string path, std::shared_ptr<FakeAuth> auth, Headers headers,
                            const testing::TempStorage& database) {
  http::HttpRequest request = make_request(verb::get, path, std::move(headers));
  AdminState state{auth, database.shared_state()};
  return run_task([](AdminState s, std::string p, http::HttpRequest r) -> runtime::Task<http::HttpResponse> {
    // The path only selects the handler here, and anything other than "/" goes to the topic page;
    // no routing takes place.
    if (p == "/") co_return co_await root_page(s.auth_service, r);
    co_return co_await topic_page(s, r);
  }(state, path, std::move(request)));
}

TEST(HomePage, RendersTheCallerByteForByte) {
  testing::TempStorage database;
  auto auth = fake();
  // The name holds all five characters that HTML escaping changes, and it reaches the page twice,
  // as the username and inside the token.
  auth->passwords["<b&'\">"] = "pw";
  http::HttpResponse page = get_page("/", auth, {{"authorization", basic("<b&'\">:pw")}}, database);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, kHead +
                           "<h2>Credentials</h2>\r\n<p>Username: &lt;b&amp;&#x27;&quot;&gt;</p>\r\n"
                           "<p>JWT: tok.&lt;b&amp;&#x27;&quot;&gt;</p>\r\n<p>Needs cookie set: true</p>\r\n" +
                           kTail);
  ASSERT_EQ(page.headers.size(), 1u);  // no content type: the cookie only
  // The header carries the token unescaped: HTML escaping belongs to the body only, and an escaped
  // cookie would not match the token on the next request.
  EXPECT_EQ(header_of(page, "set-cookie"), "jwt=tok.<b&'\">; Path=/; HttpOnly; SameSite=Strict");

  // With the token taken from the cookie nothing needs to be set, so the response has no headers
  // at all and the page says false.
  http::HttpResponse by_cookie = get_page("/", auth, {{"cookie", "jwt=tok.admin"}}, database);
  EXPECT_EQ(by_cookie.status, 200u);
  EXPECT_TRUE(by_cookie.headers.empty());
  EXPECT_NE(by_cookie.body.find("<p>Username: admin</p>\r\n<p>JWT: tok.admin</p>\r\n<p>Needs cookie set: false</p>"),
            std::string::npos);

  expect_rejection(get_page("/", auth, {}, database));
}

void add_marker(const testing::TempStorage& database, std::string_view key) {
  // The value is empty because the page reads names from the keys alone. A failed insert ends only
  // this helper, and the calling test continues with the key missing.
  ASSERT_TRUE(database.storage().insert(storage::bytes_of(key), storage::Bytes()).ok());
}

TEST(TopicPage, ListsWhatTheCallerMayListWithTheirForms) {
  testing::TempStorage database;
  auto auth = fake();
  for (std::string_view topic : {"a<&'\"(b)", "hidden", "plain", "zeta"}) {
    add_marker(database, keys::topic_key("default-namespace", topic));
  }
  add_marker(database, keys::topic_key("default-namespace", ""));          // the empty name: never listed
  add_marker(database, "/default-namespace!topic/\xff\xfe");                // not UTF-8: never listed
  add_marker(database, keys::topic_key("other-namespace", "elsewhere"));   // outside the scanned range
  // A stored message of a listed topic must not add a second entry; the comparison of the full
  // body would show it.
  add_marker(database, keys::message_key("default-namespace", "plain", 1));
  std::string o = "topic:default-namespace:";
  // The topics cover four mixes: all three rights, rename and delete without list, list alone, and
  // list with delete. "hidden" shows that the other rights do not make a topic visible.
  auth->rules = {{"bob", o + "a<&'\"(b)", Action::List}, {"bob", o + "a<&'\"(b)", Action::Rename},
                 {"bob", o + "a<&'\"(b)", Action::Delete}, {"bob", o + "hidden", Action::Rename},
                 {"bob", o + "hidden", Action::Delete}, {"bob", o + "plain", Action::List},
                 {"bob", o + "zeta", Action::List}, {"bob", o + "zeta", Action::Delete}};

  http::HttpResponse page = get_page("/topic", auth, {{"cookie", "jwt=tok.bob"}}, database);
  ASSERT_EQ(page.status, 200u);
  EXPECT_TRUE(page.headers.empty());
  // The name as it appears in element text and in the value attribute, where parentheses need no
  // change.
  const std::string n = "a&lt;&amp;&#x27;&quot;(b)";
  const std::string s = "a\\u003c\\u0026\\u0027\\u0022\\u0028b\\u0029";
  const std::string rename_form = "\n    <form method=\"POST\" action=\"/rename\" onsubmit=\"return renameTopic(event, '" +
                                  s + "')\">\n        <input type=\"hidden\" name=\"topic_name\" value=\"" + n +
                                  "\">\n        <button type=\"button\" onclick=\"promptRename('" + s +
                                  "')\">Rename</button>\n    </form>\n";
  auto delete_form = [](const std::string& name) {
    return "\n    <form method=\"POST\" action=\"/delete\">\n        <input type=\"hidden\" name=\"topic_name\" value=\"" +
           name + "\">\n        <button type=\"submit\">Delete</button>\n    </form>\n";
  };
  // A form the caller has no right to leaves nothing behind, but the line breaks around its place
  // stay. For "plain" the runs of two, two and one newline join into five before the CR LF. Topics
  // come out in key order.
  EXPECT_EQ(page.body, kHead + "<h2>Topics</h2>\r\n" +                                             //
                           "\r\n\n<span>" + n + "</span>\n\n" + rename_form + "\n\n" + delete_form(n) + "\n\r\n" +
                           "\r\n\n<span>plain</span>\n\n\n\n\n\r\n" +                               //
                           "\r\n\n<span>zeta</span>\n\n\n\n" + delete_form("zeta") + "\n\r\n" +     //
                           "\r\n" + kTail);
  // One check for a topic that may not be listed, three for the others.
  auto calls = auth->take_calls();
  // Without the right to list, rename and delete are not asked about.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.find(":hidden") != std::string::npos; }), 1);
  // Three listed topics with three checks each, plus one for "hidden", make 10. A check for the
  // empty name, the non-UTF-8 name or the other namespace would raise the count.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("authorize"); }), 10);

  // No rule names admin, yet every topic is listed with its rename form, "hidden" included. The
  // token came in the header, so this page also sets the cookie.
  http::HttpResponse as_admin = get_page("/topic", auth, {{"authorization", "Bearer tok.admin"}}, database);
  EXPECT_EQ(as_admin.status, 200u);
  EXPECT_EQ(header_of(as_admin, "set-cookie"), "jwt=tok.admin; Path=/; HttpOnly; SameSite=Strict");
  for (std::string_view topic : {"hidden", "plain", "zeta"}) {
    EXPECT_NE(as_admin.body.find("<span>" + std::string(topic) + "</span>\n\n\n    <form method=\"POST\" action=\"/rename\""), std::string::npos);
  }
}

TEST(TopicPage, EmptyListAndRefusals) {
  testing::TempStorage database;
  auto auth = fake();
  http::HttpResponse empty = get_page("/topic", auth, {{"cookie", "jwt=tok.admin"}}, database);
  // With no topics only the closing CR LF of the list remains between the heading and the tail.
  EXPECT_EQ(empty.body, kHead + "<h2>Topics</h2>\r\n\r\n" + kTail);

  expect_rejection(get_page("/topic", auth, {{"cookie", "jwt=nope"}}, database));
  // These tokens pass the login, but the names they stand for, empty and "a/b", are refused. The
  // database holds no topics here, so the 400 cannot depend on having a topic to check. The cookie
  // is left out although the token came in the header.
  for (auto [token, text] : {std::pair{"tok.", "User cannot be empty"}, {"tok.a/b", "User cannot contain forbidden patterns"}}) {
    http::HttpResponse refused = get_page("/topic", auth, {{"authorization", std::string("Bearer ") + token}}, database);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, text);
    EXPECT_TRUE(refused.headers.empty());  // no content type and no cookie
  }
}

TEST(TopicPage, ScanLimitAndScanFailure) {
  testing::TempStorage database;
  // The numbers are padded to four digits so that key order is number order. The scan then stops
  // after 1000 names, from t0000 to t0999, and t1000 is the first left out.
  for (int i = 0; i < 1200; ++i) add_marker(database, keys::topic_key("default-namespace", fmt::format("t{:04}", i)));
  http::HttpResponse page = get_page("/topic", fake(), {{"cookie", "jwt=tok.admin"}}, database);
  EXPECT_NE(page.body.find("<span>t0999</span>"), std::string::npos);
  EXPECT_EQ(page.body.find("<span>t1000</span>"), std::string::npos);

  // Hands the page a failed scan directly, since the temporary storage gives no easy way to cause
  // one. The caller asks for a cookie, so its absence below shows that the error path does not set
  // it.
  http::HttpResponse failed = run_task(topic_page_from_scan(fake(), CookieAuthExtractor{"admin", "tok.admin", true},
                                                            unexpected(storage::kScanFailed)));
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "Some sort of scan error");
  EXPECT_EQ(header_of(failed, "set-cookie"), "<absent>");
}

// A rights check that cannot be made is the check's failure, answered 500 with its text: never
// a page that leaves the topic out as if it were not allowed.
TEST(TopicPage, AFailedRightsCheckAnswers500WithItsText) {
  testing::TempStorage database;
  add_marker(database, keys::topic_key("default-namespace", "orders"));
  auto auth = fake();
  auth->authorize_failure = "Failed to get in vorl";
  // The caller bob has no rules in this test. Had the failure been read as a plain refusal, the
  // answer would be a 200 with an empty list, which is what the status check rules out.
  http::HttpResponse failed = get_page("/topic", auth, {{"cookie", "jwt=tok.bob"}}, database);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "Failed to get in vorl");
  EXPECT_TRUE(failed.headers.empty());
}

TEST(TopicPage, TopicNamesFromMarkerKeys) {
  auto entry = [](std::string_view key) {
    // The value is a filler that must not show up among the names.
    return storage::Pair{storage::ByteVec(key.begin(), key.end()), storage::ByteVec{'v'}};
  };
  // The name is what follows the first "!topic/", so "/ns!topic/c!topic/d" gives "c!topic/d". An
  // empty namespace is accepted, as "/!topic/e" shows. Keys are skipped, without an error, when
  // the name is empty, the leading slash is missing, the name is not UTF-8 or there is no
  // "!topic/" at all. The order of the input is kept.
  EXPECT_EQ(topic_names({entry("/ns!topic/a"), entry("/ns!topic/"), entry("ns!topic/b"), entry("/ns!topic/c!topic/d"),
                         entry("/!topic/e"), entry("/ns!topic/\xc3"), entry("/nothing")}),
            (std::vector<std::string>{"a", "c!topic/d", "e"}));
}

}  // namespace
}  // namespace tallowbrine::admin::console
