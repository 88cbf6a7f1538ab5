/*
 * Starts the relay listener on a loopback port and follows one connection across the listener's
 * stop. The test thread is the client, while the listener and the connections it serves run on the
 * runtime's workers. The two sides meet through the stop handle, the request counter and the
 * captured log, so outcomes that arrive later are polled for.
 */
#include "tasks/protocol_task.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "auth/auth_service.h"
#include "eventually.h"
#include "log_capture.h"
#include "loopback_client.h"
#include "runtime/task.h"
#include "tasks/cron_queue.h"
#include "temp_db.h"

namespace tallowbrine::tasks::protocol_task {
namespace {

using boost::asio::ip::tcp;

constexpr std::string_view kTarget = "tallowbrine::tasks::protocol_task";
constexpr std::string_view kGetAndKeep = "GET /t HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kGetAndClose = "GET /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// After its stop, the listener logs its line with the socket already closed, so new
// connections are refused from then on; a connection already open is not touched and keeps
// being served, its requests counted while they run.
TEST(RelayListener, AStopClosesTheListenerLogsAndKeepsOpenConnections) {
  testing::TempDb db("protocol_task_test");
  ASSERT_TRUE(db.ok());
  runtime::Runtime runtime(2);
  const SharedState state{db.storage(), std::make_shared<AuthSlot>(), std::make_shared<CronQueue>()};
  ASSERT_TRUE(runtime.block_on(get_auth_service(state, AuthSettings{std::nullopt, "listener-test-secret"})).ok());
  auto requests = std::make_shared<runtime::InFlight>();
  testing::LogCapture log;

  tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  // Port 0 let the system pick a free port, so the number has to be read here, before the acceptor
  // is moved into the listener.
  const unsigned short port = acceptor.local_endpoint().port();
  auto stop = std::make_unique<runtime::StopHandle>();
  auto listener = runtime::spawn(runtime.executor(), run(std::move(acceptor), stop->context(), state, requests));
  testing::LoopbackClient open(port);
  ASSERT_TRUE(open.connected());
  // A full exchange proves the listener has accepted this connection; a successful connect alone
  // could mean it is still in the backlog.
  EXPECT_TRUE(open.exchange(kGetAndKeep).starts_with("HTTP/1.1 200 OK\r\n"));

  stop->stop();
  ASSERT_TRUE(testing::eventually([&] { return listener.is_finished(); }));
  // Comparing the whole list also shows that the open connection has not logged its end yet.
  EXPECT_EQ(log.messages_of(kTarget), std::vector<std::string>{"Context signaled to stop, shutting down."});
  testing::LoopbackClient late(port);
  EXPECT_FALSE(late.connected());
  EXPECT_TRUE(open.exchange(kGetAndClose).starts_with("HTTP/1.1 200 OK\r\n"));
  // The client can have its answer before the server logs the connection's end, so the second line
  // is awaited.
  ASSERT_TRUE(testing::eventually([&] { return log.messages_of(kTarget).size() == 2; })) << log.all();
  EXPECT_TRUE(log.messages_of(kTarget)[1].starts_with("Finished serving connection for 127.0.0.1:"));
  EXPECT_EQ(requests->count(), 0u);
  runtime.shutdown();
}

}  // namespace
}  // namespace tallowbrine::tasks::protocol_task
