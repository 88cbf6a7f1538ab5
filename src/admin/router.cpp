/*
 * Keeps a map from path to methods and answers requests from it. Registration, nested or direct,
 * ends in `add`, which also extends the text of the "allow" header; dispatch and the body limit
 * share `find`, so they agree on the route a request reaches. The functions handed to a connection
 * driver own a copy of the router, so routes must be added before they are made.
 */
#include "admin/router.h"

#include <memory>

namespace tallowbrine::admin {

namespace {

using boost::beast::http::verb;

http::HttpResponse empty_answer(unsigned status) {
  http::HttpResponse response;
  response.status = status;
  return response;
}

}  // namespace

Router& Router::get(std::string path, Handler handler) {
  return add(std::move(path), verb::get, std::move(handler), 0);
}

Router& Router::post(std::string path, Handler handler, std::size_t body_limit) {
  return add(std::move(path), verb::post, std::move(handler), body_limit);
}

Router& Router::add(std::string path, verb method, Handler handler, std::size_t body_limit) {
  Route& route = routes_[path];
  for (const auto& existing : route.methods) {
    // Returning here also keeps the method's name from appearing twice in `allow`.
    if (existing.verb == method) return *this;
  }
  route.methods.push_back(Method{method, std::move(handler), body_limit});
  std::string_view names = method == verb::get ? "GET,HEAD" : boost::beast::http::to_string(method);
  if (!route.allow.empty()) route.allow += ',';
  route.allow += names;
  return *this;
}

std::string Router::join(std::string_view prefix, std::string_view path) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // Paths match exactly, so "/static" with "/" must become "/static"; plain joining would give
  // "/static/", a different key.
  if (path == "/" && !prefix.empty()) return std::string(prefix);
  return std::string(prefix) + std::string(path);
}

Router& Router::nest(std::string_view prefix, const Router& inner) {
  for (const auto& [path, route] : inner.routes_) {
    // Going through `add` means a method this router already has on the joined path wins over the
    // inner one.
    for (const auto& method : route.methods) add(join(prefix, path), method.verb, method.handler, method.body_limit);
  }
  return *this;
}

const Router::Method* Router::find(const http::HttpRequest& request) const {
  auto found = routes_.find(http::target_path(request.target));
  // An extension method has verb::unknown and matches no route.
  if (found == routes_.end() || request.method == verb::unknown) return nullptr;
  // HEAD has no entry of its own, so it takes the GET entry and its body limit.
  verb wanted = request.method == verb::head ? verb::get : request.method;
  for (const auto& method : found->second.methods) {
    if (method.verb == wanted) return &method;
  }
  return nullptr;
}

// The request lives in the coroutine's frame, so the reference given to the handler stays valid
// until its task ends. The router itself is reached through `this` and must outlive the task.
runtime::Task<http::HttpResponse> Router::call(http::HttpRequest request) const {
  auto found = routes_.find(http::target_path(request.target));
  if (found == routes_.end()) co_return empty_answer(404);
  if (const Method* method = find(request)) {
    // A named task rather than a temporary inside co_await: g++ 12 mis-destroys those.
    runtime::Task<http::HttpResponse> answer = method->handler(request);
    http::HttpResponse response = co_await std::move(answer);
    co_return response;
  }
  // The path is known here but `find` gave nothing, so only the method is at fault.
  http::HttpResponse refused = empty_answer(405);
  refused.headers.emplace_back("allow", found->second.allow);
  co_return refused;
}

http::HttpService Router::service() const {
  auto shared = std::make_shared<const Router>(*this);
  return [shared](http::HttpRequest request) { return shared->call(std::move(request)); };
}

std::size_t Router::body_limit(const http::HttpRequest& head) const {
  const Method* method = find(head);
  return method ? method->body_limit : 0;
}

std::function<std::size_t(const http::HttpRequest&)> Router::body_limits() const {
  auto shared = std::make_shared<const Router>(*this);
  return [shared](const http::HttpRequest& head) { return shared->body_limit(head); };
}

}  // namespace tallowbrine::admin
