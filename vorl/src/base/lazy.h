#pragma once
// A process-wide record built on first use and never freed.
//
// The first caller takes a one-byte spin lock, builds the record in a heap block of its
// own and publishes its address; callers that arrive meanwhile spin on the lock byte and
// then find the published address. Once built, forcing costs one acquiring load.
//
// Memory orders: the address is published with an acq_rel exchange and read with acquire
// loads, so a caller that sees it non-null sees the built record. The lock byte is taken
// with an acquire compare-exchange and released with a release exchange, so a caller that
// gets the lock after the builder sees the published address.
//
// A Lazy is constant-initialised (`constinit Lazy<T> g{build};`), so it may be forced
// from anywhere, including other static initialisers.
#include <atomic>
#include <cstdint>

#include "platform/fatal_texts.h"
#include "vorl/fatal.h"

namespace vorl {

template <typename T>
class Lazy {
 public:
  using Builder = T (*)();

  constexpr explicit Lazy(Builder build) noexcept : build_(build) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  T& force() {
    if (T* built = value_.load(std::memory_order_acquire)) return *built;
    lock();
    if (T* built = value_.load(std::memory_order_acquire)) {
      unlock();
      return *built;
    }
    T* made;
    try {
      made = new T(build_());
    } catch (...) {
      unlock();  // the next caller builds again
      throw;
    }
    if (value_.exchange(made, std::memory_order_acq_rel) != nullptr) fatal(fatal_texts::kAssertOldNull);
    unlock();
    return *made;
  }

 private:
  void lock() noexcept {
    for (;;) {
      std::uint8_t expected = 0;
      if (lock_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      // Busy-wait on a plain load: the build is short and happens once.
      while (lock_.load(std::memory_order_relaxed) != 0) {
      }
    }
  }

  void unlock() {
    if (lock_.exchange(0, std::memory_order_release) != 1) fatal(fatal_texts::kAssertUnlock);
  }

  std::atomic<T*> value_{nullptr};
  std::atomic<std::uint8_t> lock_{0};  // 0 free, 1 held
  Builder build_;
};

}  // namespace vorl
