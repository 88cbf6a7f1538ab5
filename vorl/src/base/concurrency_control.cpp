#include "base/concurrency_control.h"

#include <thread>

#include "base/lazy.h"

namespace vorl {

namespace {

ConcurrencyControl zero_concurrency_control() { return {}; }

constinit Lazy<ConcurrencyControl> g_concurrency_control(zero_concurrency_control);

}  // namespace

ConcurrencyControl::ReadGuard ConcurrencyControl::read() {
  if (active_.fetch_add(1, std::memory_order_acq_rel) < kWriterBit) return ReadGuard(this, false);
  active_.fetch_sub(1, std::memory_order_acq_rel);
  rw_.lock_shared();
  return ReadGuard(this, true);
}

ConcurrencyControl::ReadGuard::~ReadGuard() {
  if (cc_ == nullptr) return;
  if (via_lock_) {
    cc_->rw_.unlock_shared();
  } else {
    cc_->active_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

ConcurrencyControl::WriteGuard ConcurrencyControl::write() {
  active_.fetch_add(kWriterBit, std::memory_order_acq_rel);
  rw_.lock();
  // Counter readers that entered before the bit was set finish on their own.
  while (active_.load(std::memory_order_acquire) % kWriterBit != 0) std::this_thread::yield();
  return WriteGuard(this);
}

ConcurrencyControl::WriteGuard::~WriteGuard() {
  if (cc_ == nullptr) return;
  cc_->rw_.unlock();
  cc_->active_.fetch_sub(kWriterBit, std::memory_order_acq_rel);
}

ConcurrencyControl& force_concurrency_control() { return g_concurrency_control.force(); }

}  // namespace vorl
