/*
 * Serves HTTP/1 on a loopback port from inside the test process. The constructor binds, queues the
 * accept loop and starts the threads, so the server takes connections as soon as it exists. Each
 * accepted socket gets its own coroutine on the shared io_context, and the destructor stops that
 * context and joins the threads.
 */
#pragma once
// An HTTP/1 server on 127.0.0.1 for tests and benchmarks: `threads` threads run one
// io_context whose accept loop serves every accepted connection with http1::serve.
// `on_end`, when given, learns how each connection ended, on a worker thread.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "http/http1.h"
#include "proto_helper.h"

namespace tallowbrine::testing {

class Http1LoopbackServer {
 public:
  using OnEnd = std::function<void(std::exception_ptr, std::optional<http::http1::Error>)>;

  explicit Http1LoopbackServer(http::HttpService service, http::http1::Options options = {}, int threads = 1,
                               OnEnd on_end = {})
      : io_(threads), service_(std::move(service)), options_(std::move(options)), on_end_(std::move(on_end)) {
    // Port 0 lets the system pick a free one, so servers can run side by side; address() tells
    // which it was.
    auto bound = proto_helper::bind_listener(io_.get_executor(), "127.0.0.1:0");
    listener_.emplace(std::move(bound).value());
    // Spawned before the threads start: run() returns at once when an io_context has no work, and
    // the threads would be gone.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Http1LoopbackServer() {
    // The accept loop waits for connections without end, so run() would not return, nor join(),
    // without this.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Http1LoopbackServer(const Http1LoopbackServer&) = delete;
  Http1LoopbackServer& operator=(const Http1LoopbackServer&) = delete;

  boost::asio::ip::tcp::endpoint address() const { return listener_->local_address; }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] =
          co_await listener_->acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto served = http::http1::serve(std::move(socket), service_, options_);
      if (on_end_) {
        boost::asio::co_spawn(io_, std::move(served), on_end_);
      } else {
        boost::asio::co_spawn(io_, std::move(served), boost::asio::detached);
      }
    }
  }

  boost::asio::io_context io_;
  http::HttpService service_;
  http::http1::Options options_;
  OnEnd on_end_;
  std::optional<proto_helper::Listener> listener_;
  std::vector<std::thread> threads_;
};

}  // namespace tallowbrine::testing
