#include "proto_helper.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace tallowbrine::proto_helper {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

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
    auto* addresses = std::get_if<std::vector<tcp::endpoint>>(&result);
    ASSERT_NE(addresses, nullptr) << c.text << ": " << std::get<vorl::IoError>(result).display();
    EXPECT_EQ(*addresses, c.expected) << c.text;
  }

  // A host name may give several addresses (::1 and 127.0.0.1), each with the port.
  auto result = resolve_bind_address("localhost:7000");
  auto* addresses = std::get_if<std::vector<tcp::endpoint>>(&result);
  ASSERT_NE(addresses, nullptr);
  ASSERT_FALSE(addresses->empty());
  for (const auto& address : *addresses) {
    EXPECT_TRUE(address.address().is_loopback()) << address;
    EXPECT_EQ(address.port(), 7000);
  }
}

TEST(ResolveBindAddress, Errors) {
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
    auto* error = std::get_if<vorl::IoError>(&result);
    ASSERT_NE(error, nullptr) << text;
    EXPECT_EQ(error->display(), message) << text;
  }
}

TEST(BindListener, PortZeroReportsTheChosenPort) {
  boost::asio::io_context io;
  auto result = bind_listener(io.get_executor(), "127.0.0.1:0");
  auto* listener = std::get_if<Listener>(&result);
  ASSERT_NE(listener, nullptr) << std::get<vorl::IoError>(result).display();
  EXPECT_EQ(listener->local_address.address(), make_address("127.0.0.1"));
  EXPECT_NE(listener->local_address.port(), 0);
  EXPECT_EQ(listener->acceptor.local_endpoint(), listener->local_address);
  EXPECT_EQ(socket_address_text(listener->local_address),
            "127.0.0.1:" + std::to_string(listener->local_address.port()));

  // It listens: a client connects.
  tcp::socket client(io);
  client.connect(listener->local_address);
  tcp::socket accepted = listener->acceptor.accept();
  EXPECT_EQ(accepted.remote_endpoint(), client.local_endpoint());
}

TEST(BindListener, HostNameAndIpv6) {
  boost::asio::io_context io;
  // The first of the resolver's addresses that binds is used.
  auto resolved = std::get<std::vector<tcp::endpoint>>(resolve_bind_address("localhost:0"));
  std::size_t expected = 0;
  if (resolved[0].address().is_v6() && !ipv6_loopback_available()) expected = 1;
  ASSERT_LT(expected, resolved.size());
  auto by_name = bind_listener(io.get_executor(), "localhost:0");
  ASSERT_TRUE(std::holds_alternative<Listener>(by_name)) << std::get<vorl::IoError>(by_name).display();
  EXPECT_EQ(std::get<Listener>(by_name).local_address.address(), resolved[expected].address());

  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  auto v6 = bind_listener(io.get_executor(), "[::1]:0");
  auto* listener = std::get_if<Listener>(&v6);
  ASSERT_NE(listener, nullptr) << std::get<vorl::IoError>(v6).display();
  EXPECT_EQ(listener->local_address.address(), make_address("::1"));
  EXPECT_EQ(socket_address_text(listener->local_address),
            "[::1]:" + std::to_string(listener->local_address.port()));
}

TEST(BindListener, FailuresAsTheyAreReported) {
  boost::asio::io_context io;
  auto first = bind_listener(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(std::holds_alternative<Listener>(first));
  const std::string busy = socket_address_text(std::get<Listener>(first).local_address);

  const std::pair<std::string, std::string> cases[] = {
      {busy, "Address already in use (os error 98)"},
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:70000", "invalid port value"},
      // Not an address of this host.
      {"192.0.2.1:0", "Cannot assign requested address (os error 99)"},
  };
  for (const auto& [text, message] : cases) {
    auto result = bind_listener(io.get_executor(), text);
    auto* error = std::get_if<vorl::IoError>(&result);
    ASSERT_NE(error, nullptr) << text;
    EXPECT_EQ(error->display(), message) << text;
  }
}

TEST(BindFirst, TakesTheFirstAddressThatBinds) {
  boost::asio::io_context io;
  auto taken = bind_listener(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(std::holds_alternative<Listener>(taken));
  const tcp::endpoint busy = std::get<Listener>(taken).local_address;

  // The busy address fails; the next binds; the one after is never tried.
  auto spare = bind_listener(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(std::holds_alternative<Listener>(spare));
  tcp::endpoint free_port = std::get<Listener>(spare).local_address;
  std::get<Listener>(spare).acceptor.close();
  tcp::endpoint never(make_address("127.0.0.1"), 0);

  auto result = bind_first(io.get_executor(), {busy, free_port, never});
  auto* listener = std::get_if<Listener>(&result);
  ASSERT_NE(listener, nullptr) << std::get<vorl::IoError>(result).display();
  EXPECT_EQ(listener->local_address, free_port);

  // Nothing binds: the last attempt's error; nothing to try: a resolution error.
  auto none = bind_first(io.get_executor(), {busy, busy});
  ASSERT_TRUE(std::holds_alternative<vorl::IoError>(none));
  EXPECT_EQ(std::get<vorl::IoError>(none).display(), "Address already in use (os error 98)");
  auto empty = bind_first(io.get_executor(), {});
  ASSERT_TRUE(std::holds_alternative<vorl::IoError>(empty));
  EXPECT_EQ(std::get<vorl::IoError>(empty).display(), "could not resolve to any addresses");
}

}  // namespace
}  // namespace tallowbrine::proto_helper
