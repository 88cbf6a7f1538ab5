#include "async_main.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>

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
    testing::internal::CaptureStderr();
    int code = rt.block_on([&]() -> Task<int> {
      std::vector<runtime::JoinHandle> tasks;
      tasks.push_back(runtime::spawn(rt.executor(), sleep_for(std::chrono::hours(1))));
      tasks.push_back(runtime::spawn(rt.executor(), c.first()));
      co_return co_await wait_for_first_task(tasks);
    }());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(err, std::string(c.report) + kShutdownLine);
    rt.shutdown();
  }
}

}  // namespace
}  // namespace tallowbrine
