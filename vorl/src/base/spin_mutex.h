#pragma once
// SpinMutex: a mutex for sections of a few microseconds that writers on every core enter
// often (a new page id, the freed ids). A thread that finds it held spins a while before it
// sleeps: a sleep and the wake-up that ends it cost far more than such a section, and on
// virtual machines they cost tens of microseconds, so a parking mutex turned short waits
// into idle cores. Past the spin it parks on the word like any mutex.
//
// The word is 0 free, 1 held, 2 held with sleepers (or possibly so); an unlock that finds 2
// wakes one sleeper, which takes the lock as 2 again, since others may still sleep.
#include <atomic>
#include <cstdint>

#include "vorl/cpu_pause.h"

namespace vorl {

class SpinMutex {
 public:
  // Some 25 microseconds of pause instructions: several times the sections it guards. Other
  // waits for such a section spin as long before they park.
  static constexpr int kSpins = 1000;

  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  bool try_lock() noexcept {
    std::uint32_t expected = 0;
    return word_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void lock() noexcept {
    for (int i = 0; i < kSpins; ++i) {
      if (word_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
      cpu_pause();
    }
    while (word_.exchange(2, std::memory_order_acquire) != 0) word_.wait(2, std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if (word_.exchange(0, std::memory_order_release) == 2) word_.notify_one();
  }

 private:
  std::atomic<std::uint32_t> word_{0};
};

}  // namespace vorl
