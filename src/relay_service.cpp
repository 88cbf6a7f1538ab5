#include "relay_service.h"

#include <algorithm>
#include <utility>

#include "auth/user.h"
#include "engine/engine_error.h"
#include "engine/topic_engine.h"
#include "logging.h"
#include "text/debug_quote.h"
#include "text/utf8.h"

namespace tallowbrine {

namespace {

constexpr const char* kTarget = "tallowbrine::relay_service";

using boost::beast::http::verb;

http::HttpResponse from_error(const engine::EngineError& error) {
  auto mapped = engine::engine_error_response(error);
  return http::HttpResponse{mapped.status, {}, std::move(mapped.body)};
}

// A path that does not begin with "/" (the targets "*" and "host:port") names no topic, and
// a path that is not UTF-8 cannot become a topic name.
std::optional<http::HttpResponse> refuse_target(const http::HttpRequest& request) {
  auto why = http::unroutable_target(request);
  if (!why) return std::nullopt;
  return http::HttpResponse{400, {}, std::string(*why)};
}

runtime::Task<http::HttpResponse> handle_request(http::HttpRequest request, SharedState state) {
  if (request.method == verb::get) {
    TB_TRACE(kTarget, "GET request for {}", debug_quote_text(request.path()));
    if (auto refused = refuse_target(request)) co_return std::move(*refused);
    auto message = co_await engine::get_next_message(topic_from_path(request.path()), std::move(state));
    // A take that failed is answered as such, not as an empty topic.
    if (!message.ok()) co_return from_error(message.error());
    co_return http::HttpResponse{200, {}, message.value().value_or(std::string())};
  }
  if (request.method == verb::post) {
    TB_TRACE(kTarget, "POST request for {}", debug_quote_text(request.path()));
    auto body = co_await request.body.read_all();
    if (body.error) {
      co_return from_error(engine::EngineError::invalid_request("The incoming stream did not complete the body"));
    }
    if (!is_valid_utf8(body.data)) co_return from_error(engine::EngineError::invalid_request("Invalid UTF-8 in body"));
    if (auto refused = refuse_target(request)) co_return std::move(*refused);
    auto posted = co_await engine::post_message(topic_from_path(request.path()), std::move(body.data),
                                                User::anonymous(), std::move(state));
    if (!posted.ok()) co_return from_error(posted.error());
    TB_TRACE(kTarget, "Clock sequence {}", posted.value());
    co_return http::HttpResponse{200, {}, {}};
  }
  co_return from_error(engine::EngineError::method_not_allowed());
}

}  // namespace

std::string topic_from_path(std::string_view path) {
  std::string topic(path.substr(path.empty() ? 0 : 1));
  std::replace(topic.begin(), topic.end(), '/', '-');
  return topic;
}

runtime::Task<http::HttpResponse> RelayService::call(http::HttpRequest request) const {
  return handle_request(std::move(request), state_);
}

http::HttpService RelayService::as_service() const {
  return [state = state_](http::HttpRequest request) { return handle_request(std::move(request), state); };
}

}  // namespace tallowbrine
