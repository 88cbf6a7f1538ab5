#pragma once
// RelayService: the relay's HTTP request handler. GET on a path takes the topic's next
// message, POST appends the body as a new message; every other method is refused with 405.
// It holds no state beyond its copy of the shared state, and every error becomes a
// response, so the connection driver never receives an error from it.
#include <memory>
#include <string>
#include <string_view>

#include "http/http_types.h"
#include "runtime/in_flight.h"
#include "runtime/runtime.h"
#include "shared_state.h"

namespace tallowbrine {

// The topic of a request path: the leading "/" dropped and every other "/" replaced by
// "-" ("/a/b" gives "a-b", "/" the empty topic). `path` must begin with "/".
std::string topic_from_path(std::string_view path);

class RelayService {
 public:
  explicit RelayService(SharedState state) : state_(std::move(state)) {}

  // The response to one request; the request's own copy of the shared state travels with
  // the returned task, so the task may outlive this service.
  runtime::Task<http::HttpResponse> call(http::HttpRequest request) const;

  // As the connection driver takes it. Each call reads the shared state the returned
  // function holds, so it is awaited while the function is kept (as the drivers do): a
  // request costs no reference counts of the shared parts. With `requests`, each call is
  // counted there from its start until its response is produced (as InFlight::track does).
  http::HttpService as_service(std::shared_ptr<runtime::InFlight> requests = nullptr) const;

 private:
  SharedState state_;
};

}  // namespace tallowbrine
