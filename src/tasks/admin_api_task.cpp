/*
 * Brings up the admin HTTP server and accepts its connections until told to stop. `run` first
 * obtains the authorisation service, then builds the router around it and hands the router's
 * service, wrapped for request counting, to `serve`. That loop races each accept against the stop
 * context and gives every accepted socket to a detached task, so a slow client does not hold up
 * the next accept.
 */
#include "tasks/admin_api_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/admin.h"
#include "admin/auth_adapter.h"
#include "http/http1.h"
#include "http/http2.h"
#include "logging.h"
#include "runtime/task.h"

namespace tallowbrine::tasks::admin_api_task {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Errors come back as values. The `||` operator waits for the first operand to succeed, so an
// accept that threw would leave the race waiting for the stop alone instead of reaching the error
// handling.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<runtime::Executor>{});

using AcceptResult = std::tuple<boost::system::error_code, tcp::socket>;

// Failures that concern only the connection being accepted.
bool is_connection_failure(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

}  // namespace

runtime::Task<void> serve(tcp::acceptor listener, http::HttpService service, runtime::StopContext stop,
                          http::http2::BodyLimit body_limit) {
  runtime::Executor executor = co_await asio::this_coro::executor;
  // Checked before each turn too, so that a stream of connections cannot hide the stop.
  while (!stop.is_stopped()) {
    // The side that finishes first cancels the other; index 0 is the stop, index 1 the accept.
    auto turn = co_await (stop.wait() || listener.async_accept(use_tuple));
    if (turn.index() == 0) break;
    auto [ec, socket] = std::get<AcceptResult>(std::move(turn));
    if (ec) {
      // Retried without a pause or a log line, since the listener itself still works.
      if (is_connection_failure(ec)) continue;
      TB_ERROR(kLogTarget, "accept error: {}", ec.message());
      asio::steady_timer pause(executor, kAcceptRetryPause);
      // The pause is raced against the stop as well, so shutdown need not sit out the full second.
      if ((co_await (stop.wait() || pause.async_wait(use_tuple))).index() == 0) break;
      continue;
    }
    // The lambda owns the socket and its own copy of the service, because the task can outlive
    // this loop. It is mutable so that the socket can be moved out.
    runtime::spawn(executor, [socket = std::move(socket), service, body_limit]() mutable -> runtime::Task<void> {
      http::http1::Options options;
      options.http2 = [service, body_limit](tcp::socket upgraded, std::string received) {
        return http::http2::serve(std::move(upgraded), std::move(received), service, body_limit);
      };
      auto serving = http::http1::serve(std::move(socket), service, std::move(options));
      // How a connection ended is the client's business: no line of the server's own.
      (void)co_await std::move(serving);
    });
  }
  // Later connection attempts are refused by the operating system.
  listener.close();
}

runtime::FallibleTask run(tcp::acceptor listener, SharedState state, runtime::StopContext stop,
                          std::shared_ptr<runtime::InFlight> requests) {
  TB_TRACE(kLogTarget, "Getting auth from db");
  auto obtaining = admin::obtain_admin_auth(state);
  Expected<admin::AdminAuthPtr, std::string> auth = co_await std::move(obtaining);
  // Ends the task as failed before anything is accepted; the error text becomes its report.
  if (!auth) co_return unexpected(std::move(auth).error());
  TB_TRACE(kLogTarget, "Got auth from db");
  admin::AdminState admin_state{std::move(auth).value(), state};
  admin::Router root;
  root.nest("/", admin::admin_router(std::move(admin_state)));
  TB_TRACE(kLogTarget, "Created main admin router, serving");
  // The counting wraps the service as a whole, and `serve` uses that one service for both
  // protocols, so HTTP/1 and HTTP/2 requests are counted alike.
  auto serving = serve(std::move(listener), requests->track(root.service()), std::move(stop), root.body_limits());
  co_await std::move(serving);
  co_return Expected<void, std::string>();
}

}  // namespace tallowbrine::tasks::admin_api_task
