#pragma once
// FastLock: a one-byte try-lock that is never waited for. Taking it is one compare-and-swap
// from 0 to 1 that fails at once when the lock is held; releasing it swaps 0 back.
#include <atomic>
#include <cstdint>

#include "platform/fatal_texts.h"
#include "vorl/fatal.h"

namespace vorl {

class FastLock {
 public:
  // Acquire on success: the holder sees everything the previous holder wrote.
  bool try_lock() noexcept {
    std::uint8_t expected = 0;
    return byte_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  // Release: publishes the holder's writes to the next holder.
  void unlock() {
    if (byte_.exchange(0, std::memory_order_release) != 1) fatal(fatal_texts::kAssertSelfMuLockSwap);
  }

 private:
  std::atomic<std::uint8_t> byte_{0};
};

}  // namespace vorl
