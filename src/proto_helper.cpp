/*
 * Turns a bind-address text into a listening acceptor, trying cheap literal parsing first and the
 * system resolver second. The resulting endpoints go in order to a bind loop that stops at the
 * first one that works. Failures travel back as error values: text and resolver errors end the
 * attempt before a socket is opened, while socket errors only move the loop to its next address.
 * The lookup is synchronous, so the calling thread blocks for as long as the resolver takes.
 */
#include "proto_helper.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace tallowbrine::proto_helper {

namespace {

using boost::asio::ip::tcp;

// Only digits pass, so signs and spaces are refused while leading zeros are accepted: "0080" gives
// 80. "65536" parses but fails the range check; a number too big for unsigned fails through `ec`.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port" / "[v6%zone]:port", nothing else.
std::optional<tcp::endpoint> parse_literal(std::string_view text) {
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:80", `close` is 4: the port text starts at 6 and the address is the 3 characters
    // from 1, "::1".
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    auto address = boost::asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  // A host name such as "localhost" fails here, and the empty result sends the caller on to the
  // resolver.
  auto address = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, *port);
}

vorl::IoError lookup_error(int code) {
  // For this code getaddrinfo leaves the real cause in errno, so no other call may come in
  // between.
  if (code == EAI_SYSTEM) return vorl::IoError::last_os();
  return vorl::IoError::custom(vorl::IoErrorKind::Other,
                               fmt::format("failed to lookup address information: {}", gai_strerror(code)));
}

}  // namespace

Expected<std::vector<tcp::endpoint>, vorl::IoError> resolve_bind_address(std::string_view text) {
  if (auto literal = parse_literal(text)) return std::vector<tcp::endpoint>{*literal};

  // An unbracketed "::1:80" also arrives here and splits into host "::1" and port 80.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return unexpected(vorl::IoError::custom(vorl::IoErrorKind::InvalidInput, "invalid socket address"));
  }
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return unexpected(vorl::IoError::custom(vorl::IoErrorKind::InvalidInput, "invalid port value"));

  std::string host(text.substr(0, colon));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) return unexpected(lookup_error(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

  std::vector<tcp::endpoint> addresses;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    // The family filter above ensures that the address fits the endpoint's storage. The port is
    // set after the copy, which would otherwise overwrite it.
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.port(*port);
    addresses.push_back(endpoint);
  }
  return addresses;
}

Expected<Listener, vorl::IoError> bind_first(const boost::asio::any_io_executor& executor,
                                             const std::vector<tcp::endpoint>& addresses) {
  std::optional<vorl::IoError> last_error;
  for (const auto& address : addresses) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    // Each later step runs only while `ec` is clear, so the first failure is the one kept.
    acceptor.open(address.protocol(), ec);
    // Address reuse lets a restarted relay bind while old connections sit in TIME_WAIT;
    // Linux still refuses a port that another socket is listening on.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    // Asio's acceptor is non-blocking towards the runtime's reactor from here on.
    tcp::endpoint local;
    if (!ec) local = acceptor.local_endpoint(ec);
    if (ec) {
      last_error = vorl::IoError::os(ec.value());
      continue;  // the acceptor closes its socket as it goes
    }
    return Listener{std::move(acceptor), local};
  }
  // Every failed pass sets this, so it is empty only when there were no addresses.
  if (last_error) return unexpected(std::move(*last_error));
  return unexpected(vorl::IoError::custom(vorl::IoErrorKind::InvalidInput, "could not resolve to any addresses"));
}

Expected<Listener, vorl::IoError> bind_listener(const boost::asio::any_io_executor& executor, std::string text) {
  auto resolved = resolve_bind_address(text);
  if (!resolved) return unexpected(std::move(resolved).error());
  return bind_first(executor, *resolved);
}

std::string socket_address_text(const tcp::endpoint& address) {
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

}  // namespace tallowbrine::proto_helper
