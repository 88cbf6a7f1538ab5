#pragma once
// An asynchronous read-write lock: any number of readers or one writer; a task that must
// wait is suspended, never its worker thread.
//
// Fair, in arrival order: while a writer waits, readers that arrive after it queue behind
// it, so a stream of readers cannot starve a writer. On release the queue front is served:
// a writer when nobody holds the lock, or every reader up to the next queued writer.
// Ownership travels with the posted handler as a Lock (see async_mutex.h): a handler
// destroyed unrun releases what it was given. Waits cannot be cancelled.
//
// A writer whose work under the lock is one synchronous call can hand that call over
// (`run_exclusive`): when the lock is taken, the call waits in the queue like any writer, but
// whoever releases the lock runs it at once on its own thread and posts only the result. So
// the lock passes from call to call without an executor hop in between, which would hold it
// idle for a thread's wake-up each time; a queue of such calls drains at the pace of the
// calls themselves. A releaser runs at most kMaxCombined of them in a row, then hands the lock
// on by posting as usual, so its own task is not kept waiting behind an endless queue.
//
// Who holds the lock is one atomic word (`state_`): the write bit, the queued bit, and the
// reader count above them. A take or release that needs no queue is one compare-and-swap
// on it and touches no mutex; the mutex guards the queue only.
// - The queued bit says the queue is not empty. It is set and cleared only with the mutex
//   held, so with the mutex held it equals !waiters_.empty() whenever the mutex is free.
// - A take without the mutex succeeds only while the queued bit is clear (and the side is
//   free): nobody overtakes a waiter, which is the fairness above. A release without the
//   mutex succeeds only while the queued bit is clear: somebody must grant the waiters, so
//   a release that finds it set takes the mutex and does. Both are compare-and-swaps on the
//   whole word, so a take or release that races with the setting of the queued bit either
//   lands before it (and the queuer, whose swap then fails, looks again) or sees the bit.
// - While the queued bit is set nothing changes the word without the mutex, so a releaser
//   holding it grants waiters from a word that only it moves.
// Orders: a take is an acquire and a release a release, pairing with each other for the
// value behind the lock; a grant to a waiter happens under the mutex after the releaser's
// step, and reaches the waiter through the executor's queue.
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/pending.h"
#include "runtime/runtime.h"
#include "vorl/cpu_pause.h"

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

  // Pause instructions a brief take spends on a side that another holds, some 10
  // microseconds: several times a section that is one synchronous call (an access check
  // with its point look-up), and far less than a task's suspension and its wake-up on
  // another worker, which is what the wait would cost otherwise.
  static constexpr int kBriefSpins = 400;

  // Takes the side when that needs no wait; an empty Lock otherwise. With `spins`, a side
  // held by others while nobody is queued is waited for with a short spin on this thread
  // (for callers whose every holder runs one synchronous call); it gives up once a waiter
  // is queued (its turn comes before ours: fairness).
  Lock try_lock(Mode mode, int spins = 0) {
    std::uint64_t seen = state_.load(std::memory_order_relaxed);
    for (int spun = 0;;) {
      if (grantable(seen, mode)) {
        if (state_.compare_exchange_weak(seen, seen + share(mode), std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return Lock(this, mode);
        }
        continue;
      }
      if ((seen & kQueued) != 0 || spun++ == spins) return Lock();
      vorl::cpu_pause();
      seen = state_.load(std::memory_order_relaxed);
    }
  }

  template <typename Token>
  auto async_lock(Mode mode, Token&& token) {
    return boost::asio::async_initiate<Token, void(Lock)>(
        [this, mode](auto handler) {
          std::unique_lock guard(mutex_);
          if (take_or_queue(mode)) {
            guard.unlock();
            Handler(std::move(handler)).post(Lock(this, mode));
            return;
          }
          waiters_.push_back(Waiter{mode, Handler(std::move(handler)), nullptr});
        },
        token);
  }

  Task<Lock> lock(Mode mode) {
    if (Lock held = try_lock(mode); held.owns()) co_return held;
    co_return co_await async_lock(mode, boost::asio::use_awaitable);
  }

  // How many handed-over calls one release runs in a row before it posts the lock on.
  static constexpr std::size_t kMaxCombined = 64;

  // Runs `call()` with the write side held and yields what it returned; an exception it
  // throws reaches the caller. The call runs on whichever thread holds the lock when its turn
  // comes (see the top of this file), so it must not suspend or rely on its thread.
  template <typename Call>
  Task<std::invoke_result_t<Call&>> run_exclusive(Call call) {
    using R = std::invoke_result_t<Call&>;
    if (Lock held = try_lock(Mode::Write); held.owns()) {
      R result = call();
      held.release();
      co_return result;
    }
    std::optional<R> result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                                   void(std::exception_ptr, std::optional<R>)>(
        [this, &call](auto handler) {
          enqueue(std::make_unique<Job<Call, decltype(handler)>>(std::move(call), std::move(handler)));
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }

 private:
  using Handler = detail::PendingHandler<Lock>;

  // A handed-over call and the completion of the task waiting for it.
  struct JobBase {
    virtual ~JobBase() = default;
    // Runs the call (the write side is held) and posts its outcome to the waiting task.
    virtual void run() = 0;
    // Runs it on the waiting task's executor with `held`, then releases and resumes the task.
    virtual void post_run(std::unique_ptr<JobBase> self, Lock held) = 0;
  };

  template <typename Call, typename CompletionHandler>
  struct Job final : JobBase {
    using R = std::invoke_result_t<Call&>;
    Job(Call c, CompletionHandler h)
        : call(std::move(c)), handler(std::move(h)), work(boost::asio::make_work_guard(handler)) {}

    std::pair<std::exception_ptr, std::optional<R>> outcome() {
      try {
        return {nullptr, std::optional<R>(call())};
      } catch (...) {
        return {std::current_exception(), std::nullopt};
      }
    }
    void run() override {
      auto [error, result] = outcome();
      boost::asio::post(work.get_executor(), [h = std::move(handler), error = error, r = std::move(result)]() mutable {
        std::move(h)(error, std::move(r));
      });
    }
    void post_run(std::unique_ptr<JobBase> self, Lock held) override {
      auto executor = work.get_executor();
      boost::asio::post(executor, [job = std::move(self), held = std::move(held)]() mutable {
        auto& me = static_cast<Job&>(*job);
        auto [error, result] = me.outcome();
        held.release();
        std::move(me.handler)(error, std::move(result));
      });
    }

    Call call;
    CompletionHandler handler;
    decltype(boost::asio::make_work_guard(std::declval<CompletionHandler&>())) work;
  };

  struct Waiter {
    Mode mode;
    Handler handler;                 // a plain waiter
    std::unique_ptr<JobBase> job;    // or a handed-over call (write side)
  };

  void enqueue(std::unique_ptr<JobBase> job) {
    {
      std::lock_guard guard(mutex_);
      if (!take_or_queue(Mode::Write)) {
        waiters_.push_back(Waiter{Mode::Write, Handler(), std::move(job)});
        return;
      }
    }
    // Free after all: the releaser that would have run it has gone, so run it here.
    job->run();
    unlock(Mode::Write);
  }

  // The words of `state_` (see the top of this file).
  static constexpr std::uint64_t kWriter = 1;
  static constexpr std::uint64_t kQueued = 2;
  static constexpr std::uint64_t kReader = 4;  // one reader; the count is state_ / kReader

  static std::uint64_t share(Mode mode) { return mode == Mode::Read ? kReader : kWriter; }
  // Nobody queued ahead, and the side is free for this mode.
  static bool grantable(std::uint64_t state, Mode mode) {
    if ((state & (kWriter | kQueued)) != 0) return false;
    return mode == Mode::Read || state < kReader;
  }

  // Callers hold mutex_, and queue the waiter when this is false: it takes the side when it
  // is grantable, else marks the queue as about to be non-empty.
  bool take_or_queue(Mode mode) {
    std::uint64_t seen = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (grantable(seen, mode)) {
        if (state_.compare_exchange_weak(seen, seen + share(mode), std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return true;
        }
      } else if ((seen & kQueued) != 0 ||
                 state_.compare_exchange_weak(seen, seen | kQueued, std::memory_order_relaxed,
                                              std::memory_order_relaxed)) {
        return false;
      }
    }
  }

  // Gives the side back when nobody is queued; false (and nothing done) otherwise.
  bool release_unqueued(Mode mode) {
    std::uint64_t seen = state_.load(std::memory_order_relaxed);
    while ((seen & kQueued) == 0) {
      if (state_.compare_exchange_weak(seen, seen - share(mode), std::memory_order_release,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void unlock(Mode mode) {
    std::size_t combined = 0;
    for (;;) {
      if (release_unqueued(mode)) return;
      std::vector<Waiter> granted;
      std::unique_ptr<JobBase> next_job;
      {
        std::lock_guard guard(mutex_);
        // The queued bit may have been cleared since it was seen; the release is a step of
        // its own either way.
        state_.fetch_sub(share(mode), std::memory_order_acq_rel);
        // While the queue is not empty only this thread moves the word.
        while (!waiters_.empty()) {
          const std::uint64_t now = state_.load(std::memory_order_relaxed);
          if ((now & kWriter) != 0) break;
          Waiter& front = waiters_.front();
          if (front.mode == Mode::Write && now >= kReader) break;
          state_.fetch_add(share(front.mode), std::memory_order_relaxed);
          if (front.job && combined < kMaxCombined) {
            next_job = std::move(front.job);
            waiters_.pop_front();
            break;
          }
          granted.push_back(std::move(front));
          waiters_.pop_front();
        }
        if (waiters_.empty()) state_.fetch_and(~kQueued, std::memory_order_release);
      }
      for (auto& waiter : granted) {
        if (waiter.job) {
          JobBase& job = *waiter.job;
          job.post_run(std::move(waiter.job), Lock(this, waiter.mode));
        } else {
          waiter.handler.post(Lock(this, waiter.mode));
        }
      }
      if (!next_job) return;
      // The write side is ours again, on this thread: run the call and release once more.
      next_job->run();
      ++combined;
      mode = Mode::Write;
    }
  }

  std::atomic<std::uint64_t> state_{0};
  std::mutex mutex_;  // guards waiters_ and the setting and clearing of kQueued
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
  // `call(value)` with the write side held, handed over as AsyncRwLockCore::run_exclusive says.
  template <typename Call>
  auto run_exclusive(Call call) -> Task<std::invoke_result_t<Call&, T&>> {
    return core_.run_exclusive([this, call = std::move(call)]() mutable { return call(value_); });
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
  // try_write with AsyncRwLockCore::try_lock's short spin.
  std::optional<WriteGuard> try_write_briefly() {
    AsyncRwLockCore::Lock held = core_.try_lock(AsyncRwLockCore::Mode::Write, AsyncRwLockCore::kBriefSpins);
    if (!held.owns()) return std::nullopt;
    return WriteGuard(std::move(held), &value_);
  }

 private:
  AsyncRwLockCore core_;
  T value_{};
};

}  // namespace tallowbrine::runtime
