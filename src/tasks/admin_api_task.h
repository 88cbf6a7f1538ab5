#pragma once
// The admin server task: obtains the authorisation service, builds the admin router and
// serves the admin listener until its stop context completes at shutdown (the connections
// still open end with the runtime). Each accepted connection runs as a task of its own; one
// that opens with the HTTP/2 preface is served as cleartext HTTP/2, any other as HTTP/1.
// Every request is counted in `requests` while it runs.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "http/http2.h"
#include "http/http_types.h"
#include "runtime/in_flight.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "runtime/task.h"
#include "shared_state.h"

namespace tallowbrine::tasks::admin_api_task {

inline constexpr std::string_view kLogTarget = "tallowbrine::tasks::admin_api_task";
// The pause after an accept failure that is not the one connection's own fault (out of
// descriptors, for instance), so that a persistent failure does not spin.
inline constexpr std::chrono::seconds kAcceptRetryPause{1};

// Serves until `stop` completes, then closes the listener and ends normally. Fails at once,
// without serving, when the authorisation service cannot be built: "Failed to get the
// authorisation service: " and why.
runtime::FallibleTask run(boost::asio::ip::tcp::acceptor listener, SharedState state, runtime::StopContext stop,
                          std::shared_ptr<runtime::InFlight> requests);

// Accepts connections on `listener` and serves each with `service` until `stop` completes;
// then closes the listener (connections already open are not touched). HTTP/2 connections
// gather request bodies as `body_limit` says (see http2.h). Failures of a single connection
// end only that connection, silently.
runtime::Task<void> serve(boost::asio::ip::tcp::acceptor listener, http::HttpService service,
                          runtime::StopContext stop, http::http2::BodyLimit body_limit = {});

}  // namespace tallowbrine::tasks::admin_api_task
