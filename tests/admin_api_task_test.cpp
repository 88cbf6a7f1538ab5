#include "tasks/admin_api_task.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "eventually.h"
#include "loopback_client.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "runtime/task.h"
#include "vorl/log.h"

namespace tallowbrine::tasks::admin_api_task {
namespace {

using boost::asio::ip::tcp;

// Error records of the admin task, as the server writes them.
class AcceptErrors {
 public:
  AcceptErrors() {
    vorl::log::set_sink([this](vorl::log::Level level, std::string_view target, std::string_view message) {
      if (level != vorl::log::Level::Error || target != kLogTarget) return;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    });
  }
  ~AcceptErrors() { vorl::log::set_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

runtime::Task<http::HttpResponse> ok_service(http::HttpRequest) { co_return http::HttpResponse{}; }

constexpr std::string_view kGetAndKeep = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kGetAndClose = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(AdminServe, AnAcceptFailureIsLoggedAndAcceptingResumesAfterThePause) {
  AcceptErrors errors;
  runtime::Runtime runtime(1);
  tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  int listening = acceptor.native_handle();
  runtime::StopHandle stop;
  auto server = runtime::spawn(runtime.executor(), [a = std::move(acceptor), ctx = stop.context()]() mutable {
    return serve(std::move(a), ok_service, ctx);
  });
  // Shutting a listening socket down makes accept fail with EINVAL, a failure of the
  // listener rather than of one connection; listening again repairs it. (Not by exhausting
  // descriptors: UBSan's vptr check probes memory through a pipe, and without a free
  // descriptor it reports live objects, shared_ptr's control blocks first, as invalid.)
  // Whether the server's accept is already waiting or comes after, it fails the same way.
  ASSERT_EQ(::shutdown(listening, SHUT_RD), 0);
  ASSERT_TRUE(testing::eventually([&] { return !errors.lines().empty(); }));
  ASSERT_EQ(errors.lines(), std::vector<std::string>{"accept error: Invalid argument"});
  ASSERT_EQ(::listen(listening, 16), 0);
  // The shut-down socket lost its port; listening again gave it another.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &length), 0);

  // After the pause the connection is accepted and served.
  testing::LoopbackClient client(ntohs(bound.sin_port));
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.exchange(kGetAndClose).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(errors.lines().size(), 1u);
  runtime.shutdown();
}

// A stop ends accepting: the listener is closed and new connections are refused, while the
// connections already open are served on. The serve task then ends.
TEST(AdminServe, AStopClosesTheListenerAndKeepsOpenConnections) {
  runtime::Runtime runtime(1);
  tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  auto stop = std::make_unique<runtime::StopHandle>();
  auto server = runtime::spawn(runtime.executor(), [a = std::move(acceptor), ctx = stop->context()]() mutable {
    return serve(std::move(a), ok_service, ctx);
  });
  testing::LoopbackClient open(port);
  ASSERT_TRUE(open.connected());
  EXPECT_TRUE(open.exchange(kGetAndKeep).starts_with("HTTP/1.1 200 OK\r\n"));

  stop->stop();
  ASSERT_TRUE(testing::eventually([&] { return server.is_finished(); }));
  testing::LoopbackClient late(port);
  EXPECT_FALSE(late.connected());
  EXPECT_TRUE(open.exchange(kGetAndClose).starts_with("HTTP/1.1 200 OK\r\n"));
  runtime.shutdown();
}

}  // namespace
}  // namespace tallowbrine::tasks::admin_api_task
