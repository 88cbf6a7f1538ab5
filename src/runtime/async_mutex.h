#pragma once
// An asynchronous mutex: a task that finds it locked is suspended, not its worker thread.
//
// Waiters are served first come, first served. Unlock hands ownership straight to the
// oldest waiter (the mutex stays locked throughout), so a newcomer cannot overtake a task
// that was already queued. The hand-over travels as a Lock object together with the
// posted handler: if that handler is destroyed without running (runtime shutdown), the
// Lock's destructor passes ownership on, so the mutex is never lost.
// The internal std::mutex guards only the bookkeeping and is never held across a wait or
// while a handler runs. A lock wait cannot be cancelled.
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/pending.h"
#include "runtime/runtime.h"

namespace tallowbrine::runtime {

class AsyncMutexCore {
 public:
  // Ownership of the locked mutex; unlocks when destroyed.
  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Lock& operator=(Lock&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Lock() { release(); }
    bool owns() const noexcept { return mutex_ != nullptr; }
    void release() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
    }

   private:
    friend class AsyncMutexCore;
    explicit Lock(AsyncMutexCore* mutex) : mutex_(mutex) {}
    AsyncMutexCore* mutex_ = nullptr;
  };

  AsyncMutexCore() = default;
  AsyncMutexCore(const AsyncMutexCore&) = delete;
  AsyncMutexCore& operator=(const AsyncMutexCore&) = delete;

  // Locks when the mutex is free; an empty Lock otherwise.
  Lock try_lock() {
    std::lock_guard guard(mutex_);
    if (locked_) return Lock();
    locked_ = true;
    return Lock(this);
  }

  // Completes with the Lock once this caller owns the mutex.
  template <typename Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(Lock)>(
        [this](auto handler) {
          std::unique_lock guard(mutex_);
          if (!locked_) {
            locked_ = true;
            guard.unlock();
            Waiter(std::move(handler)).post(Lock(this));
            return;
          }
          waiters_.emplace_back(std::move(handler));
        },
        token);
  }

  Task<Lock> lock() {
    if (Lock held = try_lock(); held.owns()) co_return held;
    co_return co_await async_lock(boost::asio::use_awaitable);
  }

 private:
  using Waiter = detail::PendingHandler<Lock>;

  void unlock() {
    Waiter next;
    {
      std::lock_guard guard(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next.post(Lock(this));
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

// An asynchronous mutex over a value of type T.
template <typename T>
class AsyncMutex {
 public:
  class Guard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void unlock() { lock_.release(); }

   private:
    friend class AsyncMutex;
    Guard(AsyncMutexCore::Lock lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutexCore::Lock lock_;
    T* value_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}

  Task<Guard> lock() {
    AsyncMutexCore::Lock held = co_await core_.lock();
    co_return Guard(std::move(held), &value_);
  }

  std::optional<Guard> try_lock() {
    AsyncMutexCore::Lock held = core_.try_lock();
    if (!held.owns()) return std::nullopt;
    return Guard(std::move(held), &value_);
  }

 private:
  AsyncMutexCore core_;
  T value_{};
};

}  // namespace tallowbrine::runtime
