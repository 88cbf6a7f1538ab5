/*
 * Implements how readers and writers pass the gate. A reader counts itself on its thread's stripe,
 * or goes through the lock when that stripe carries the writer bit, and its guard remembers which,
 * so that the destructor undoes exactly that entry. A writer marks the stripes, takes the lock,
 * then waits for the counted readers to drain.
 */
#include "base/concurrency_control.h"

#include <thread>

#include "base/lazy.h"

namespace vorl {

namespace {

ConcurrencyControl zero_concurrency_control() { return {}; }

constinit Lazy<ConcurrencyControl> g_concurrency_control(zero_concurrency_control);

// Threads take stripes in turn as they first enter.
std::atomic<std::size_t> g_next_stripe{0};

std::size_t own_stripe() noexcept {
  // Fixed for the thread's life: the 17th thread to enter draws 16 % 16 = 0 and shares stripe 0
  // with the first.
  thread_local const std::size_t stripe =
      g_next_stripe.fetch_add(1, std::memory_order_relaxed) % ConcurrencyControl::kStripes;
  return stripe;
}

}  // namespace

ConcurrencyControl::ReadGuard ConcurrencyControl::read() {
  const std::size_t s = own_stripe();
  std::atomic<std::uint64_t>& count = stripes_[s].count;
  if (count.fetch_add(1, std::memory_order_acq_rel) < kWriterBit) return ReadGuard(this, s, false);
  count.fetch_sub(1, std::memory_order_acq_rel);
  rw_.lock_shared();
  return ReadGuard(this, s, true);
}

ConcurrencyControl::ReadGuard::~ReadGuard() {
  if (cc_ == nullptr) return;
  if (via_lock_) {
    cc_->rw_.unlock_shared();
  } else {
    cc_->stripes_[stripe_].count.fetch_sub(1, std::memory_order_acq_rel);
  }
}

ConcurrencyControl::WriteGuard ConcurrencyControl::write() {
  // Two writers may both add the bit; the remainder by kWriterBit still yields the readers alone.
  for (Stripe& s : stripes_) s.count.fetch_add(kWriterBit, std::memory_order_acq_rel);
  rw_.lock();
  // Counter readers that entered before the bit was set finish on their own.
  for (Stripe& s : stripes_) {
    while (s.count.load(std::memory_order_acquire) % kWriterBit != 0) std::this_thread::yield();
  }
  return WriteGuard(this);
}

ConcurrencyControl::WriteGuard::~WriteGuard() {
  if (cc_ == nullptr) return;
  cc_->rw_.unlock();
  for (Stripe& s : cc_->stripes_) s.count.fetch_sub(kWriterBit, std::memory_order_acq_rel);
}

std::uint64_t ConcurrencyControl::active() const noexcept {
  std::uint64_t readers = 0;
  bool writer = false;
  for (const Stripe& s : stripes_) {
    const std::uint64_t v = s.count.load(std::memory_order_acquire);
    // Readers that entered through the lock are not in this sum.
    readers += v % kWriterBit;
    writer = writer || v >= kWriterBit;
  }
  return readers + (writer ? kWriterBit : 0);
}

ConcurrencyControl& force_concurrency_control() { return g_concurrency_control.force(); }

}  // namespace vorl
