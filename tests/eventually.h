#pragma once
// Waiting, in a test, for something that can only be seen by looking: `eventually` polls the
// condition until it holds or the bound has passed, and says whether it held. The bound only
// keeps a broken build from hanging; a test never depends on it being reached or not.
#include <chrono>
#include <thread>

namespace tallowbrine::testing {

// Generous: sanitizer builds on a loaded machine are many times slower than a plain run.
inline constexpr std::chrono::seconds kEventuallyBound{20};
inline constexpr std::chrono::milliseconds kEventuallyPoll{2};

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = kEventuallyBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(kEventuallyPoll);
  }
  return true;
}

}  // namespace tallowbrine::testing
