#include "async_main.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "faulty_db.h"
#include "runtime/yield.h"
#include "vorl/fatal.h"

namespace tallowbrine {
namespace {

namespace asio = boost::asio;
using runtime::Task;

Task<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The first task to end decides the exit code, whatever the others do later.
TEST(ProcessShutdown, ExitCodeFollowsTheTaskThatEndedFirst) {
  struct Case {
    const char* name;
    std::function<Task<void>()> first;
    int code;
    const char* report;  // expected on standard error before the shutdown line
  };
  const Case cases[] = {
      {"returned", []() -> Task<void> { co_await sleep_for(std::chrono::milliseconds(1)); }, kExitClean, ""},
      {"panicked",
       []() -> Task<void> {
         co_await sleep_for(std::chrono::milliseconds(1));
         throw std::runtime_error("boom");
       },
       kExitTaskFailed, "A task panicked: boom\n"},
      {"fatal",
       []() -> Task<void> {
         co_await sleep_for(std::chrono::milliseconds(1));
         vorl::fatal("Failed to serve");
       },
       kExitTaskFailed, "Failed to serve\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt(2);
    ::testing::internal::CaptureStderr();
    int code = rt.block_on([&]() -> Task<int> {
      std::vector<runtime::JoinHandle> tasks;
      tasks.push_back(runtime::spawn(rt.executor(), sleep_for(std::chrono::hours(1))));
      tasks.push_back(runtime::spawn(rt.executor(), c.first()));
      co_return co_await wait_for_first_task(tasks);
    }());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(err, std::string(c.report) + kShutdownLine);
    rt.shutdown();
  }
}

// Everything acknowledged before the end survives a power loss right after it, even when a copy
// of the database outlives the runtime (as one held by a task parked in a lock of the shared
// state does) so that releasing the handles flushes nothing: the flush comes after the
// runtime has stopped, when nothing more can be acknowledged.
TEST(ProcessShutdown, ShutDownMakesEverythingAcknowledgedDurable) {
  testing::FaultyDb db;
  ASSERT_TRUE(db.ok());
  const storage::Storage outliving = db.storage();
  auto rt = std::make_unique<runtime::Runtime>(2);
  std::atomic<std::uint64_t> acknowledged{0};
  auto key = [](std::uint64_t i) { return "k" + std::to_string(i); };
  runtime::spawn(rt->executor(), [&]() -> Task<void> {
    for (std::uint64_t i = 1;; ++i) {
      const std::string k = key(i);
      if (!outliving.insert(storage::bytes_of(k), storage::bytes_of("v")).ok()) co_return;
      acknowledged.store(i);
      co_await runtime::yield_now();
    }
  });
  while (acknowledged.load() < 100) std::this_thread::yield();
  shut_down(std::move(rt), outliving.db());
  const std::uint64_t last = acknowledged.load();
  db.power_loss();
  for (std::uint64_t i = 1; i <= last; ++i) {
    const std::string k = key(i);
    ASSERT_TRUE(db.storage().get(storage::bytes_of(k)).value().has_value()) << "lost " << k << " of " << last;
  }
}

}  // namespace
}  // namespace tallowbrine
