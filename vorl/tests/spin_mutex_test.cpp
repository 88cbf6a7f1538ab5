#include "base/spin_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vorl {
namespace {

// Threads take the lock by lock() and by try_lock(); some holders stay past the spin, so
// waiters park, and every parked waiter must be woken again (a lost wake-up hangs the
// test). The count, kept without atomics under the lock, shows the exclusion.
TEST(SpinMutexConcurrency, ExcludesAndWakesEveryParkedWaiter) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  SpinMutex mutex;
  long count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          while (!mutex.try_lock()) std::this_thread::yield();
        } else {
          mutex.lock();
        }
        const long seen = count;
        if (i % 500 == t) std::this_thread::sleep_for(std::chrono::microseconds(200));
        count = seen + 1;
        mutex.unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(count, long{kThreads} * kRounds);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace vorl
