#include "relay_service.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// A body of a declared length up to this is read straight into the string the engine
// stores, which is reserved at once: its pages cost memory only as the body arrives, but a
// reservation taken on a client's word must stay bounded. A longer declared body (far beyond
// any message this relay is meant for) or a chunked one grows as it arrives and is copied
// into the engine's string once.
constexpr std::uint64_t kPresizedBodyLimit = std::uint64_t{1} << 30;

// `state` is read until the response is made; the caller keeps it. `counted`, when set, keeps
// the request counted as in progress until then.
runtime::Task<http::HttpResponse> handle_request(http::HttpRequest request, const SharedState& state,
                                                 [[maybe_unused]] std::optional<runtime::InFlight::Guard> counted) {
  if (request.method == verb::get) {
    TB_TRACE(kTarget, "GET request for {}", debug_quote_text(request.path()));
    if (auto refused = refuse_target(request)) co_return std::move(*refused);
    std::string topic = topic_from_path(request.path());
    auto message = engine::take_message_at_once(topic, state);
    if (!message) message = co_await engine::take_message(std::move(topic), state);
    // A take that failed is answered as such, not as an empty topic.
    if (!message->ok()) co_return from_error(message->error());
    http::HttpResponse response{200, {}, {}};
    if (message->value()) {
      // The taken value itself goes out: a large message is not copied on its way.
      auto kept = std::make_shared<const vorl::SharedBytes>(std::move(*message->value()));
      response.shared.bytes = kept->as_string_view();
      response.shared.owner = std::move(kept);
    }
    co_return response;
  }
  if (request.method == verb::post) {
    TB_TRACE(kTarget, "POST request for {}", debug_quote_text(request.path()));
    // The whole body as the engine's string; none when the stream did not complete it. Read
    // here, not in a coroutine of its own, which would cost every post one more frame.
    std::optional<vorl::SharedBytes> body;
    if (auto length = request.body.declared_length(); length && *length <= kPresizedBodyLimit) {
      vorl::SharedBytes value = vorl::SharedBytes::with_size(static_cast<std::size_t>(*length));
      std::span<char> into(reinterpret_cast<char*>(value.unique_data()), value.size());
      auto read = request.body.read_exact_now(into);
      if (!read) {
        // A named awaitable: g++ 12 mis-destroys a temporary one inside co_await.
        auto reading = request.body.read_exact(into);
        read = co_await std::move(reading);
      }
      if (!*read) body = std::move(value);
    } else {
      auto all = co_await request.body.read_all();
      if (!all.error) body.emplace(std::string_view(all.data));
    }
    if (!body) {
      co_return from_error(engine::EngineError::invalid_request("The incoming stream did not complete the body"));
    }
    if (!is_valid_utf8(body->as_string_view())) {
      co_return from_error(engine::EngineError::invalid_request("Invalid UTF-8 in body"));
    }
    if (auto refused = refuse_target(request)) co_return std::move(*refused);
    std::string topic = topic_from_path(request.path());
    const User poster = User::anonymous();
    auto posted = engine::post_message_at_once(topic, *body, poster, state);
    if (!posted) posted = co_await engine::post_message(std::move(topic), std::move(*body), poster, state);
    if (!posted->ok()) co_return from_error(posted->error());
    TB_TRACE(kTarget, "Clock sequence {}", posted->value());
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

// The task keeps its own copy of the shared state.
runtime::Task<http::HttpResponse> handle_request_holding(http::HttpRequest request, SharedState state) {
  co_return co_await handle_request(std::move(request), state, std::nullopt);
}

runtime::Task<http::HttpResponse> RelayService::call(http::HttpRequest request) const {
  return handle_request_holding(std::move(request), state_);
}

http::HttpService RelayService::as_service(std::shared_ptr<runtime::InFlight> requests) const {
  // The count is taken in the request's own frame: a counting wrapper around the service
  // would cost every request a coroutine and a function call more.
  return [state = state_, requests = std::move(requests)](http::HttpRequest request) {
    std::optional<runtime::InFlight::Guard> counted;
    if (requests) counted.emplace(requests->enter());
    return handle_request(std::move(request), state, std::move(counted));
  };
}

}  // namespace tallowbrine
