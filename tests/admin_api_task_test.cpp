#include "tasks/admin_api_task.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "eventually.h"
#include "runtime/runtime.h"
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

TEST(AdminServe, AnAcceptFailureIsLoggedAndAcceptingResumesAfterThePause) {
  AcceptErrors errors;
  runtime::Runtime runtime(1);
  tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  int listening = acceptor.native_handle();
  auto server = runtime::spawn(runtime.executor(), [a = std::move(acceptor)]() mutable {
    return serve(std::move(a), ok_service);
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
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = bound.sin_port;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  timeval timeout{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[256] = {};
  ssize_t n = ::recv(client, buffer, sizeof buffer - 1, 0);
  ::close(client);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buffer, n).starts_with("HTTP/1.1 200 OK\r\n")) << buffer;
  EXPECT_EQ(errors.lines().size(), 1u);
  runtime.shutdown();
}

}  // namespace
}  // namespace tallowbrine::tasks::admin_api_task
