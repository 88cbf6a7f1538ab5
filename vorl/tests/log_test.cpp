// The logging facade: replacing the sink waits for the records still being written into it.
#include "vorl/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace vorl {
namespace {

using namespace std::chrono_literals;

TEST(LogFacadeConcurrency, ReplacingTheSinkWaitsForRecordsStillBeingWritten) {
  log::set_max_level(log::Level::Info);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> old_records{0};
  std::atomic<int> new_records{0};
  log::set_sink([&](log::Level, std::string_view, std::string_view message) {
    if (message != "blocking") return;
    entered.set_value();
    released.wait();
    ++old_records;
  });

  std::thread writer([] { VORL_INFO("vorl::test", "blocking"); });
  entered.get_future().wait();

  std::atomic<bool> replaced{false};
  std::thread replacer([&] {
    log::set_sink([&](log::Level, std::string_view, std::string_view) { ++new_records; });
    replaced = true;
  });
  // While the old sink is still writing, the replacement does not return, yet new records
  // already reach the new sink.
  while (new_records.load() == 0) {
    VORL_INFO("vorl::test", "after");
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(replaced.load());
  EXPECT_EQ(old_records.load(), 0);

  release.set_value();
  replacer.join();
  writer.join();
  EXPECT_TRUE(replaced.load());
  EXPECT_EQ(old_records.load(), 1);

  log::set_sink({});
  log::set_max_level(log::Level::Error);
}

}  // namespace
}  // namespace vorl
