/*
 * Covers the way from a bind address text to a listening socket: resolve_bind_address turns the
 * text into endpoints, bind_first tries them in order, and bind_listener takes a text and gives
 * the acceptor together with its actual address. Tests open real sockets on loopback and let the
 * kernel choose ports, so they need no fixed port. What depends on the host, such as IPv6 support
 * or the resolver's order, is probed first and the expectation adapted.
 */
#include "proto_helper.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace tallowbrine::proto_helper {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Opening fails where the kernel has no IPv6, binding where the loopback address is missing. The
// bind is tried only after a successful open, which keeps the first error in `ec`. The error_code
// overloads report through `ec` instead of throwing.
bool ipv6_loopback_available() {
  boost::asio::io_context io;
  tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind(tcp::endpoint(make_address("::1"), 0), ec);
  return !ec;
}

struct ResolveCase {
  const char* text;
  std::vector<tcp::endpoint> expected;
};

TEST(ResolveBindAddress, LiteralsAndHostNames) {
  // The scope after '%' must survive in the endpoint. "0080" is read as decimal 80, without regard
  // to the leading zeros.
  const ResolveCase cases[] = {
      {"127.0.0.1:8080", {tcp::endpoint(make_address("127.0.0.1"), 8080)}},
      {"0.0.0.0:0", {tcp::endpoint(make_address("0.0.0.0"), 0)}},
      {"127.0.0.1:65535", {tcp::endpoint(make_address("127.0.0.1"), 65535)}},
      {"[::1]:80", {tcp::endpoint(make_address("::1"), 80)}},
      {"[::]:0", {tcp::endpoint(make_address("::"), 0)}},
      {"[fe80::1%1]:80", {tcp::endpoint(make_address("fe80::1%1"), 80)}},
      // Not a literal (a leading zero in the port): resolved as a host name.
      {"127.0.0.1:0080", {tcp::endpoint(make_address("127.0.0.1"), 80)}},
  };
  for (const auto& c : cases) {
    auto result = resolve_bind_address(c.text);
    ASSERT_TRUE(result.ok()) << c.text << ": " << result.error().display();
    EXPECT_EQ(*result, c.expected) << c.text;
  }

  // A host name may give several addresses (::1 and 127.0.0.1), each with the port.
  auto result = resolve_bind_address("localhost:7000");
  ASSERT_TRUE(result.ok()) << result.error().display();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(result->empty());
  for (const auto& address : *result) {
    EXPECT_TRUE(address.address().is_loopback()) << address;
    EXPECT_EQ(address.port(), 7000);
  }
}

TEST(ResolveBindAddress, Errors) {
  // The message depends on how far the text gets: without a colon there is no port to look at, so
  // the whole address is at fault. A bracketed literal without a port does contain colons and
  // fails on the port instead. Ports end at 65535 and may hold neither a sign nor a trailing
  // blank.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "invalid socket address"},
      {"localhost", "invalid socket address"},
      {"", "invalid socket address"},
      {"127.0.0.1:65536", "invalid port value"},
      {"127.0.0.1:", "invalid port value"},
      {"127.0.0.1:http", "invalid port value"},
      {"127.0.0.1:-1", "invalid port value"},
      {"127.0.0.1:+80", "invalid port value"},
      {"[::1]:99999", "invalid port value"},
      {"[::1]", "invalid port value"},
      {"localhost:80 ", "invalid port value"},
  };
  for (const auto& [text, message] : cases) {
    auto result = resolve_bind_address(text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().display(), message) << text;
  }
}

TEST(BindListener, PortZeroReportsTheChosenPort) {
  boost::asio::io_context io;
  auto result = bind_listener(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(result.ok()) << result.error().display();
  Listener* listener = &*result;
  EXPECT_EQ(listener->local_address.address(), make_address("127.0.0.1"));
  // The caller asked for 0, so the address has to be read back from the socket after binding.
  EXPECT_NE(listener->local_address.port(), 0);
  EXPECT_EQ(listener->acceptor.local_endpoint(), listener->local_address);
  EXPECT_EQ(socket_address_text(listener->local_address),
            "127.0.0.1:" + std::to_string(listener->local_address.port()));

  // It listens: a client connects.
  tcp::socket client(io);
  // Connecting before accepting does not deadlock in this single thread: the kernel completes the
  // handshake for a listening socket and queues the connection.
  client.connect(listener->local_address);
  tcp::socket accepted = listener->acceptor.accept();
  // Matching endpoints show that the accepted connection is this client's.
  EXPECT_EQ(accepted.remote_endpoint(), client.local_endpoint());
}

TEST(BindListener, HostNameAndIpv6) {
  boost::asio::io_context io;
  // The first of the resolver's addresses that binds is used.
  auto resolved = resolve_bind_address("localhost:0").value();
  std::size_t expected = 0;
  // Where the name resolves to IPv6 first but the host has no such loopback, the first bind fails
  // and the second address is the one to expect.
  if (resolved[0].address().is_v6() && !ipv6_loopback_available()) expected = 1;
  ASSERT_LT(expected, resolved.size());
  auto by_name = bind_listener(io.get_executor(), "localhost:0");
  ASSERT_TRUE(by_name.ok()) << by_name.error().display();
  EXPECT_EQ(by_name->local_address.address(), resolved[expected].address());

  // Placed after the host name checks so that these still run on hosts without IPv6.
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  auto v6 = bind_listener(io.get_executor(), "[::1]:0");
  ASSERT_TRUE(v6.ok()) << v6.error().display();
  EXPECT_EQ(v6->local_address.address(), make_address("::1"));
  EXPECT_EQ(socket_address_text(v6->local_address), "[::1]:" + std::to_string(v6->local_address.port()));
}

TEST(BindListener, FailuresAsTheyAreReported) {
  boost::asio::io_context io;
  // `first` stays in scope to the end of the test, which keeps its port taken for the `busy` row.
  auto first = bind_listener(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  const std::string busy = socket_address_text(first->local_address);

  // 98 and 99 are the Linux values of EADDRINUSE and EADDRNOTAVAIL.
  const std::pair<std::string, std::string> cases[] = {
      {busy, "Address already in use (os error 98)"},
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:70000", "invalid port value"},
      // Not an address of this host.
      {"192.0.2.1:0", "Cannot assign requested address (os error 99)"},
  };
  for (const auto& [text, message] : cases) {
    auto result = bind_listener(io.get_executor(), text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().display(), message) << text;
  }
}

TEST(BindFirst, TakesTheFirstAddressThatBinds) {
  boost::asio::io_context io;
  auto taken = bind_listener(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const tcp::endpoint busy = taken->local_address;

  // The busy address fails; the next binds; the one after is never tried.
  auto spare = bind_listener(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(spare.ok());
  tcp::endpoint free_port = spare->local_address;
  // Closing gives the port back so that bind_first can take it; the endpoint was copied beforehand
  // because the test still needs the number.
  spare->acceptor.close();
  // Port 0 would bind without trouble, so getting `free_port` back shows that the search stopped
  // there.
  tcp::endpoint never(make_address("127.0.0.1"), 0);

  auto result = bind_first(io.get_executor(), {busy, free_port, never});
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->local_address, free_port);

  // Nothing binds: the last attempt's error; nothing to try: a resolution error.
  auto none = bind_first(io.get_executor(), {busy, busy});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "Address already in use (os error 98)");
  auto empty = bind_first(io.get_executor(), {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "could not resolve to any addresses");
}

}  // namespace
}  // namespace tallowbrine::proto_helper
