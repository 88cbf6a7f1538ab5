#include "tasks/protocol_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <random>
#include <utility>
#include <variant>

#include "http/http1.h"
#include "logging.h"
#include "proto_helper.h"
#include "relay_service.h"
#include "runtime/task.h"
#include "runtime/yield.h"

namespace tallowbrine::tasks::protocol_task {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kTarget = "tallowbrine::tasks::protocol_task";
// After a failed accept (out of descriptors, mostly) the listener pauses this long so that
// it does not spin while the condition lasts; it still watches the stop context meanwhile.
constexpr std::chrono::milliseconds kAcceptRetryPause{10};

using AcceptResult = std::tuple<boost::system::error_code, tcp::socket>;

// A fair coin per turn decides which of the two waits is started first, so a stream of
// connections cannot hide the stop and a stop cannot hide a ready connection.
bool coin() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1) != 0;
}

// True when the stop context completed first; otherwise the accept's outcome is in `accepted`
// and the peer's address, as the accept itself reported it, in `peer`: a peer that has reset
// the connection by the time it is asked has none.
runtime::Task<bool> next_turn(tcp::acceptor& listener, const runtime::StopContext& stop,
                              std::optional<AcceptResult>& accepted, tcp::endpoint& peer) {
  auto accept = [&listener, &peer]() { return listener.async_accept(peer, asio::as_tuple(asio::use_awaitable)); };
  if (coin()) {
    auto first = co_await (stop.wait() || accept());
    if (first.index() == 0) co_return true;
    accepted.emplace(std::move(std::get<1>(first)));
  } else {
    auto first = co_await (accept() || stop.wait());
    if (first.index() == 1) co_return true;
    accepted.emplace(std::move(std::get<0>(first)));
  }
  co_return false;
}

}  // namespace

runtime::Task<void> run(tcp::acceptor listener, runtime::StopContext stop, SharedState state,
                        std::shared_ptr<runtime::InFlight> requests) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<AcceptResult> accepted;
    tcp::endpoint peer;
    if (co_await next_turn(listener, stop, accepted, peer)) break;
    auto& [error, stream] = *accepted;
    if (error) {
      asio::steady_timer pause(executor, kAcceptRetryPause);
      co_await (stop.wait() || pause.async_wait(asio::as_tuple(asio::use_awaitable)));
      continue;
    }
    const std::string peer_text = proto_helper::socket_address_text(peer);
    TB_TRACE(kTarget, "Received connection from {}, spawning", peer_text);
    runtime::JoinHandle handle = runtime::spawn(executor, serve_connection(std::move(stream), peer, state, requests));
    co_await runtime::yield_now();
    TB_TRACE(kTarget, "Spawned connection from {}, finished = {}", peer_text, handle.is_finished());
  }
  // Later connection attempts are refused by the operating system.
  listener.close();
  TB_INFO(kTarget, "Context signaled to stop, shutting down.");
}

runtime::Task<void> serve_connection(tcp::socket stream, tcp::endpoint peer, SharedState state,
                                     std::shared_ptr<runtime::InFlight> requests) {
  std::optional<http::http1::Error> failure;
  {
    RelayService service(state);
    auto serving = http::http1::serve(std::move(stream), service.as_service(requests));
    failure = co_await std::move(serving);
  }
  if (failure) TB_ERROR(kTarget, "Processing request failed: {}", failure->debug());
  TB_INFO(kTarget, "Finished serving connection for {}", proto_helper::socket_address_text(peer));
}

}  // namespace tallowbrine::tasks::protocol_task
