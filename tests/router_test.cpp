/*
 * Sends requests straight into the admin router, without a socket, and checks which route answers,
 * with what headers, and how much body may be gathered beforehand. Most tests use the complete
 * console router over a fake authenticator and temporary storage; the nesting and exception tests
 * build small routers of their own. The last test leaves routing aside and looks for the console's
 * selectors in the embedded style sheet.
 */
#include "admin/router.h"

#include <gtest/gtest.h>

#include "admin/admin.h"
#include "admin/json_body.h"
#include "admin/static_dir.h"
#include "admin_test_support.h"

namespace tallowbrine::admin {
namespace {

using boost::beast::http::verb;
using testing::FakeAuth;
using testing::header_of;
using testing::make_request;
using testing::run_task;

// The storage is static, so it is created on the first call, shared by the routers of later tests
// and still alive after this function returns the router whose state refers to it.
Router whole_router() {
  static testing::TempStorage database;
  AdminState state{std::make_shared<FakeAuth>(), database.shared_state()};
  Router root;
  root.nest("/", admin_router(state));
  return root;
}

http::HttpResponse call(const Router& router, verb method, std::string target) {
  return run_task(router.call(make_request(method, std::move(target))));
}

// Paths match exactly: a trailing slash, another letter case or a percent-encoded dot makes a
// different path and gives 404. A known path with the wrong method gives 405 and lists the allowed
// ones, with HEAD allowed only where GET is.
TEST(Router, AnswersUnroutedPathsAndMethodsItself) {
  struct Case {
    verb method;
    std::string target;
    unsigned status;
    std::string allow;
  };
  const std::vector<Case> cases = {
      {verb::get, "/api/v1/auth", 405, "POST"},
      {verb::put, "/api/v1/policy", 405, "POST"},
      {verb::head, "/api/v1/policy", 405, "POST"},
      {verb::post, "/", 405, "GET,HEAD"},
      {verb::delete_, "/topic", 405, "GET,HEAD"},
      {verb::post, "/static/output.css", 405, "GET,HEAD"},
      {verb::unknown, "/", 405, "GET,HEAD"},  // an extension method
      {verb::post, "/rename", 404, "<absent>"},
      {verb::post, "/delete", 404, "<absent>"},
      {verb::get, "/api/v1", 404, "<absent>"},
      {verb::get, "/api/v1/", 404, "<absent>"},
      {verb::post, "/api/v1/auth/", 404, "<absent>"},
      {verb::get, "/static", 404, "<absent>"},
      {verb::get, "/topic/", 404, "<absent>"},
      {verb::get, "/Topic", 404, "<absent>"},
      {verb::get, "/static/output%2Ecss", 404, "<absent>"},
      {verb::get, "*", 404, "<absent>"},
      {verb::get, "", 404, "<absent>"},
  };
  Router router = whole_router();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(boost::beast::http::to_string(c.method)) + " " + c.target);
    http::HttpResponse response = call(router, c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header_of(response, "allow"), c.allow);
    EXPECT_EQ(response.body, "");
    // Allow is the sole header of a 405, and a 404 carries none at all.
    EXPECT_EQ(response.headers.size(), c.allow == "<absent>" ? 0u : 1u);
  }
}

TEST(Router, ServesTheStyleSheetForGetHeadAndAnyQuery) {
  Router router = whole_router();
  // The query and the scheme and host of an absolute target play no part in matching, so all four
  // requests reach the same route.
  for (auto [method, target] : {std::pair{verb::get, "/static/output.css"}, {verb::get, "/static/output.css?v=2&x"},
                                {verb::head, "/static/output.css"}, {verb::get, "http://host:1/static/output.css"}}) {
    SCOPED_TRACE(target);
    http::HttpResponse response = call(router, method, target);
    EXPECT_EQ(response.status, 200u);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(header_of(response, "content-type"), "text/css");
    // HEAD keeps the body so the driver can send its length; the driver drops the bytes.
    EXPECT_EQ(response.body, static_dir::style_sheet());
  }
}

TEST(Router, NestingJoinsPrefixAndPath) {
  // Builds a handler that can be told apart by its status. The coroutine reads the status from the
  // lambda's capture, so the router holding the handler must outlive the call.
  auto answer = [](unsigned status) {
    return [status](http::HttpRequest&) -> runtime::Task<http::HttpResponse> {
      http::HttpResponse response;
      response.status = status;
      co_return response;
    };
  };
  Router inner;
  inner.get("/", answer(201)).post("/x", answer(202));
  Router router;
  // One inner router is mounted three times. Its "/" becomes the prefix itself, without a trailing
  // slash, and "/deep/" joins like "/deep", so "/x" below it is "/deep/x" and not "/deep//x".
  router.nest("/", inner).nest("/api/v1", inner).nest("/deep/", inner);
  EXPECT_EQ(call(router, verb::get, "/").status, 201u);
  EXPECT_EQ(call(router, verb::post, "/x").status, 202u);
  EXPECT_EQ(call(router, verb::get, "/api/v1").status, 201u);
  EXPECT_EQ(call(router, verb::post, "/api/v1/x").status, 202u);
  EXPECT_EQ(call(router, verb::get, "/deep").status, 201u);
  EXPECT_EQ(call(router, verb::post, "/deep/x").status, 202u);
  EXPECT_EQ(call(router, verb::get, "/api/v1/").status, 404u);
  // The path exists through the "/" mount, but only for POST, hence 405 and not 404.
  EXPECT_EQ(call(router, verb::get, "/x").status, 405u);
}

TEST(Router, OnlyTheJsonRouteReadsABody) {
  // What an HTTP/2 connection gathers before a handler runs: nothing for the routes that
  // never read a body, nor where the router answers by itself.
  const std::tuple<verb, std::string, std::size_t> cases[] = {
      {verb::post, "/api/v1/policy", kJsonBodyLimit},
      {verb::post, "/api/v1/policy?x=1", kJsonBodyLimit},
      {verb::post, "/api/v1/auth", 0},
      {verb::get, "/api/v1/policy", 0},
      {verb::get, "/", 0},
      {verb::head, "/topic", 0},
      {verb::get, "/static/output.css", 0},
      {verb::post, "/rename", 0},
      {verb::unknown, "/api/v1/policy", 0},
  };
  Router router = whole_router();
  // The limits can also be asked through this separate callable, which has to agree with the
  // router for every request head.
  auto limits = router.body_limits();
  for (const auto& [method, target, limit] : cases) {
    SCOPED_TRACE(std::string(boost::beast::http::to_string(method)) + " " + target);
    http::HttpRequest head = make_request(method, target);
    EXPECT_EQ(router.body_limit(head), limit);
    EXPECT_EQ(limits(head), limit);
  }
}

TEST(Router, HandlerExceptionsPassThrough) {
  Router router;
  router.get("/boom", [](http::HttpRequest&) -> runtime::Task<http::HttpResponse> {
    // The co_return below makes this lambda a coroutine, so the throw happens inside the task and
    // reaches the caller through the await in the router.
    throw std::runtime_error("boom");
    co_return http::HttpResponse{};
  });
  EXPECT_THROW(call(router, verb::get, "/boom"), std::runtime_error);
}

TEST(StyleSheet, DefinesEveryClassTheConsoleUses) {
  std::string_view sheet = static_dir::style_sheet();
  // The opening brace is part of each search text, so ".flex{" is not satisfied by ".flex-1{". The
  // doubled backslash is a single one in the sheet, where CSS needs it to escape the colon in a
  // class name.
  for (std::string_view selector :
       {".block{", ".flex{", ".flex-1{", ".flex-col{", ".h-full{", ".h-screen{", ".w-64{", ".p-4{", ".p-8{",
        ".border-b{", ".border-gray-700{", ".bg-gray-50{", ".bg-gray-100{", ".bg-gray-200{", ".bg-gray-800{",
        ".bg-white{", ".hover\\:bg-gray-700:hover{", ".text-white{", ".text-center{", ".text-lg{", ".text-2xl{",
        ".font-semibold{", ".font-bold{", ".shadow-md{"}) {
    EXPECT_NE(sheet.find(selector), std::string_view::npos) << selector;
  }
}

}  // namespace
}  // namespace tallowbrine::admin
