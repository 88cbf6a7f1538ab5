#pragma once
// The relay listener and its connection tasks. The listener accepts connections until its
// stop context completes and starts one connection task per connection; a connection task
// serves its connection with the HTTP/1 driver around a RelayService of its own, counting
// each request in `requests` while it runs. The listener never waits for a connection
// task, and connections already open are not closed when it stops: they end with the
// runtime.
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "runtime/in_flight.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "shared_state.h"

namespace tallowbrine::tasks::protocol_task {

// Accepts on `listener` (bound and listening) until `stop` completes, then closes it and
// logs "Context signaled to stop, shutting down.". A failed accept is dropped and the next
// one awaited.
runtime::Task<void> run(boost::asio::ip::tcp::acceptor listener, runtime::StopContext stop, SharedState state,
                        std::shared_ptr<runtime::InFlight> requests);

// Serves one accepted connection until it ends; logs why it ended when that was an error.
runtime::Task<void> serve_connection(boost::asio::ip::tcp::socket stream, boost::asio::ip::tcp::endpoint peer,
                                     SharedState state, std::shared_ptr<runtime::InFlight> requests);

}  // namespace tallowbrine::tasks::protocol_task
