#include "tasks/admin_api_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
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
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<runtime::Executor>{});

// Failures that concern only the connection being accepted.
bool is_connection_failure(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

}  // namespace

runtime::Task<void> serve(tcp::acceptor listener, http::HttpService service, http::http2::BodyLimit body_limit) {
  runtime::Executor executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(use_tuple);
    if (ec) {
      if (is_connection_failure(ec)) continue;
      TB_ERROR(kLogTarget, "accept error: {}", ec.message());
      asio::steady_timer pause(executor, kAcceptRetryPause);
      auto [ignored] = co_await pause.async_wait(use_tuple);
      (void)ignored;
      continue;
    }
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
}

runtime::Task<void> run(tcp::acceptor listener, SharedState state) {
  TB_TRACE(kLogTarget, "Getting auth from db");
  auto obtaining = admin::obtain_admin_auth(state);
  admin::AdminAuthPtr auth = co_await std::move(obtaining);
  if (!auth) co_return;
  TB_TRACE(kLogTarget, "Got auth from db");
  admin::AdminState admin_state{auth, state};
  admin::Router root;
  root.nest("/", admin::admin_router(std::move(admin_state)));
  TB_TRACE(kLogTarget, "Created main admin router, serving");
  auto serving = serve(std::move(listener), root.service(), root.body_limits());
  co_await std::move(serving);
}

}  // namespace tallowbrine::tasks::admin_api_task
