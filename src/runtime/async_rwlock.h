#pragma once
// An asynchronous read-write lock: any number of readers or one writer; a task that must
// wait is suspended, never its worker thread.
//
// Fair, in arrival order: while a writer waits, readers that arrive after it queue behind
// it, so a stream of readers cannot starve a writer. On release the queue front is served:
// a writer when nobody holds the lock, or every reader up to the next queued writer.
// Ownership travels with the posted handler as a Lock (see async_mutex.h): a handler
// destroyed unrun releases what it was given. Waits cannot be cancelled.
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/pending.h"
#include "runtime/runtime.h"

namespace tallowbrine::runtime {

class AsyncRwLockCore {
 public:
  enum class Mode { Read, Write };

  // A held read or write side; releases when destroyed.
  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), mode_(other.mode_) {}
    Lock& operator=(Lock&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        mode_ = other.mode_;
      }
      return *this;
    }
    ~Lock() { release(); }
    bool owns() const noexcept { return lock_ != nullptr; }
    Mode mode() const noexcept { return mode_; }
    void release() {
      if (auto* l = std::exchange(lock_, nullptr)) l->unlock(mode_);
    }

   private:
    friend class AsyncRwLockCore;
    Lock(AsyncRwLockCore* lock, Mode mode) : lock_(lock), mode_(mode) {}
    AsyncRwLockCore* lock_ = nullptr;
    Mode mode_ = Mode::Read;
  };

  AsyncRwLockCore() = default;
  AsyncRwLockCore(const AsyncRwLockCore&) = delete;
  AsyncRwLockCore& operator=(const AsyncRwLockCore&) = delete;

  // Takes the side at once when that needs no wait; an empty Lock otherwise.
  Lock try_lock(Mode mode) {
    std::lock_guard guard(mutex_);
    if (!grantable(mode)) return Lock();
    take(mode);
    return Lock(this, mode);
  }

  template <typename Token>
  auto async_lock(Mode mode, Token&& token) {
    return boost::asio::async_initiate<Token, void(Lock)>(
        [this, mode](auto handler) {
          std::unique_lock guard(mutex_);
          if (grantable(mode)) {
            take(mode);
            guard.unlock();
            Handler(std::move(handler)).post(Lock(this, mode));
            return;
          }
          waiters_.push_back(Waiter{mode, Handler(std::move(handler))});
        },
        token);
  }

  Task<Lock> lock(Mode mode) {
    if (Lock held = try_lock(mode); held.owns()) co_return held;
    co_return co_await async_lock(mode, boost::asio::use_awaitable);
  }

 private:
  using Handler = detail::PendingHandler<Lock>;
  struct Waiter {
    Mode mode;
    Handler handler;
  };

  // Callers hold mutex_. Nobody queued ahead, and the side is free for this mode.
  bool grantable(Mode mode) const {
    if (!waiters_.empty() || writer_) return false;
    return mode == Mode::Read || readers_ == 0;
  }
  void take(Mode mode) {
    if (mode == Mode::Read) {
      ++readers_;
    } else {
      writer_ = true;
    }
  }

  void unlock(Mode mode) {
    std::vector<Waiter> granted;
    {
      std::lock_guard guard(mutex_);
      if (mode == Mode::Read) {
        --readers_;
      } else {
        writer_ = false;
      }
      while (!waiters_.empty() && !writer_) {
        Waiter& front = waiters_.front();
        if (front.mode == Mode::Write) {
          if (readers_ != 0) break;
          writer_ = true;
        } else {
          ++readers_;
        }
        granted.push_back(std::move(front));
        waiters_.pop_front();
      }
    }
    for (auto& waiter : granted) waiter.handler.post(Lock(this, waiter.mode));
  }

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// An asynchronous read-write lock over a value of type T.
template <typename T>
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncRwLock;
    ReadGuard(AsyncRwLockCore::Lock lock, const T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncRwLockCore::Lock lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncRwLock;
    WriteGuard(AsyncRwLockCore::Lock lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncRwLockCore::Lock lock_;
    T* value_;
  };

  AsyncRwLock() = default;
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}

  Task<ReadGuard> read() {
    AsyncRwLockCore::Lock held = co_await core_.lock(AsyncRwLockCore::Mode::Read);
    co_return ReadGuard(std::move(held), &value_);
  }
  Task<WriteGuard> write() {
    AsyncRwLockCore::Lock held = co_await core_.lock(AsyncRwLockCore::Mode::Write);
    co_return WriteGuard(std::move(held), &value_);
  }
  std::optional<ReadGuard> try_read() {
    AsyncRwLockCore::Lock held = core_.try_lock(AsyncRwLockCore::Mode::Read);
    if (!held.owns()) return std::nullopt;
    return ReadGuard(std::move(held), &value_);
  }
  std::optional<WriteGuard> try_write() {
    AsyncRwLockCore::Lock held = core_.try_lock(AsyncRwLockCore::Mode::Write);
    if (!held.owns()) return std::nullopt;
    return WriteGuard(std::move(held), &value_);
  }

 private:
  AsyncRwLockCore core_;
  T value_{};
};

}  // namespace tallowbrine::runtime
