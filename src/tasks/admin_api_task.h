#pragma once
// The admin server task: obtains the authorisation service, builds the admin router and
// serves the admin listener for the rest of the process's life. Each accepted connection
// runs as a task of its own; one that opens with the HTTP/2 preface is served as cleartext
// HTTP/2, any other as HTTP/1.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string_view>

#include "http/http2.h"
#include "http/http_types.h"
#include "runtime/runtime.h"
#include "shared_state.h"

namespace tallowbrine::tasks::admin_api_task {

inline constexpr std::string_view kLogTarget = "tallowbrine::tasks::admin_api_task";
// The pause after an accept failure that is not the one connection's own fault (out of
// descriptors, for instance), so that a persistent failure does not spin.
inline constexpr std::chrono::seconds kAcceptRetryPause{1};

// Never returns while the process runs; ends early only when the authorisation service
// cannot be built (the reason goes to standard error).
runtime::Task<void> run(boost::asio::ip::tcp::acceptor listener, SharedState state);

// Accepts connections on `listener` and serves each with `service` until the process ends;
// HTTP/2 connections gather request bodies as `body_limit` says (see http2.h).
// Failures of a single connection end only that connection, silently.
runtime::Task<void> serve(boost::asio::ip::tcp::acceptor listener, http::HttpService service,
                          http::http2::BodyLimit body_limit = {});

}  // namespace tallowbrine::tasks::admin_api_task
