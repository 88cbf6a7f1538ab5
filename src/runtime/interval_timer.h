#pragma once
// A periodic timer whose ticks stay on the grid start + k * period: each tick is due one
// period after the previous tick's due time, not after the moment it was noticed. A tick
// whose due time has passed ends at once, so after work longer than a period the missed
// ticks follow one after another until the next due time lies ahead. The first tick is due
// at construction.
//
// The clock is a parameter so that tests can move time by hand.
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "runtime/runtime.h"

namespace tallowbrine::runtime {

template <typename Clock = std::chrono::steady_clock, typename WaitTraits = boost::asio::wait_traits<Clock>>
class IntervalTimer {
 public:
  using duration = typename Clock::duration;
  using time_point = typename Clock::time_point;

  // `period` must be positive.
  IntervalTimer(const Executor& executor, duration period)
      : timer_(executor), period_(period), next_due_(Clock::now()) {}

  // Returns once the next tick is due (at once when it already is).
  Task<void> tick() {
    timer_.expires_at(next_due_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
    next_due_ += period_;
  }

  time_point next_due() const noexcept { return next_due_; }

 private:
  boost::asio::basic_waitable_timer<Clock, WaitTraits, Executor> timer_;
  duration period_;
  time_point next_due_;
};

}  // namespace tallowbrine::runtime
