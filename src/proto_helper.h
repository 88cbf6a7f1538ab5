#pragma once
// Listener binding: a bind-address text from the command line becomes a listening TCP
// socket, registered with the runtime and ready for asynchronous accepts.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "result/expected.h"
#include "vorl/result.h"

namespace tallowbrine::proto_helper {

// Pending connections the operating system queues before they are accepted.
inline constexpr int kListenBacklog = 128;

struct Listener {
  boost::asio::ip::tcp::acceptor acceptor;
  // Where the socket is bound; for port 0 it carries the port the operating system chose.
  boost::asio::ip::tcp::endpoint local_address;
};

// The text's socket addresses, in the resolver's order. A literal "a.b.c.d:port" or
// "[v6%zone]:port" is used as it is; any other text is split at its last ':' into a host,
// resolved by the operating system, and a decimal port from 0 to 65535.
// Errors: "invalid socket address" (no ':'), "invalid port value", a resolver error.
Expected<std::vector<boost::asio::ip::tcp::endpoint>, vorl::IoError> resolve_bind_address(std::string_view text);

// Binds and listens on the first address for which socket, bind and listen all succeed.
// An empty list fails with "could not resolve to any addresses"; otherwise a failure is the
// error of the last attempt.
Expected<Listener, vorl::IoError> bind_first(const boost::asio::any_io_executor& executor,
                                             const std::vector<boost::asio::ip::tcp::endpoint>& addresses);

// resolve_bind_address then bind_first. Does not suspend. Every failure is meant to be fatal:
// the caller stops the process with the error's text (exit code 101).
Expected<Listener, vorl::IoError> bind_listener(const boost::asio::any_io_executor& executor, std::string text);

// "1.2.3.4:80" or "[::1]:80": the form log lines use for local and peer addresses.
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& address);

}  // namespace tallowbrine::proto_helper
