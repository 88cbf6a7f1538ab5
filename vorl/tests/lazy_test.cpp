/*
 * Races threads into lazily built globals and checks that a single build serves them all, and that
 * a build which throws leaves the global free to be built again. The builders count their runs and
 * are told to fail through atomics at namespace scope. Neither these nor the built globals are
 * reset, so the exact count and the expected throw hold on a test's first run in the process.
 */
#include "base/lazy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <new>
#include <vector>

#include "base/concurrency_control.h"
#include "base/metrics.h"

namespace vorl {
namespace {

std::atomic<int> g_builds{0};
std::atomic<bool> g_fail_build{false};

struct Record {
  int serial;
};

Record build_record() {
  // Widen the window in which other threads arrive during the build.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return Record{g_builds.fetch_add(1) + 1};
}

constinit Lazy<Record> g_record(build_record);

TEST(LazyConcurrency, ConcurrentFirstUseBuildsOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<Record*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // All eight threads wait here until the last arrives, so their calls to force() overlap.
      while (ready.load() != kThreads) {
      }
      seen[t] = &g_record.force();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_builds.load(), 1);
  for (Record* r : seen) {
    EXPECT_EQ(r, seen[0]);
    EXPECT_EQ(r->serial, 1);
  }
  EXPECT_EQ(&g_record.force(), seen[0]);
}

Record build_failing_once() {
  // exchange reads and clears the flag together, so one armed failure throws once and the next
  // build returns 42.
  if (g_fail_build.exchange(false)) throw std::bad_alloc();
  return Record{42};
}

constinit Lazy<Record> g_retried(build_failing_once);

TEST(Lazy, FailedBuildReleasesTheLock) {
  g_fail_build.store(true);
  EXPECT_THROW(g_retried.force(), std::bad_alloc);
  EXPECT_EQ(g_retried.force().serial, 42) << "the next caller builds again instead of spinning";
}

TEST(LazyConcurrency, EngineGlobalsBuildOncePerProcess) {
  constexpr int kThreads = 6;
  std::vector<ConcurrencyControl*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      force_metrics();
      seen[t] = &force_concurrency_control();
    });
  }
  for (auto& t : threads) t.join();
  for (auto* cc : seen) EXPECT_EQ(cc, seen[0]);
  EXPECT_EQ(seen[0]->active(), 0u);
}

}  // namespace
}  // namespace vorl
