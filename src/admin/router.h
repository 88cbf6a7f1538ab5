#pragma once
// The admin server's request router: exact, case-sensitive paths (the query is ignored, no
// trailing-slash variants, no percent-decoding), one handler per method, nested prefixes.
//
// The router answers by itself before any handler runs:
//   - no route for the path: 404, empty body;
//   - a route, but not for the method: 405, empty body, "allow" listing the route's methods
//     in the order they were added, joined by "," ("GET,HEAD", "POST");
//   - HEAD on a GET route runs the GET handler and answers what it produced; the connection
//     driver sends the head (length included) without the body.
//
// A route says how many body bytes its handler reads (0 unless given), so that a connection
// driver that gathers bodies before the handler runs gathers no more than that.
#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_types.h"
#include "runtime/runtime.h"

namespace tallowbrine::admin {

// A handler gets the request by reference for the duration of its call and may read its
// body. Handlers are called concurrently: whatever they capture must be safe to share.
using Handler = std::function<runtime::Task<http::HttpResponse>(http::HttpRequest&)>;

class Router {
 public:
  // A GET route also answers HEAD. Adding a method twice to one path keeps the first.
  // `body_limit`: the most body bytes the handler reads.
  Router& get(std::string path, Handler handler);
  Router& post(std::string path, Handler handler, std::size_t body_limit = 0);

  // Every route of `inner` under `prefix`: "/api/v1" with "/auth" gives "/api/v1/auth",
  // "/" with "/topic" gives "/topic", "/" with "/" stays "/".
  Router& nest(std::string_view prefix, const Router& inner);

  // Routes `request` and answers it. An exception from a handler passes through.
  runtime::Task<http::HttpResponse> call(http::HttpRequest request) const;

  // The router as a connection driver's service; it shares the route table.
  http::HttpService service() const;

  // The body limit of the route that `head` reaches; 0 where the router answers by itself.
  std::size_t body_limit(const http::HttpRequest& head) const;
  // `body_limit` as a function for a connection driver; it shares the route table.
  std::function<std::size_t(const http::HttpRequest&)> body_limits() const;

 private:
  struct Method {
    boost::beast::http::verb verb;
    Handler handler;
    std::size_t body_limit;
  };
  struct Route {
    std::vector<Method> methods;
    std::string allow;
  };
  Router& add(std::string path, boost::beast::http::verb method, Handler handler, std::size_t body_limit);
  // The handler of the route and method that `request` reaches; none where the router
  // answers by itself.
  const Method* find(const http::HttpRequest& request) const;
  static std::string join(std::string_view prefix, std::string_view path);

  std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace tallowbrine::admin
