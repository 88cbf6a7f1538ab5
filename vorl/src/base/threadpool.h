#pragma once
// The engine's worker pool for blocking file work (writing sealed log buffers, reading
// segment headers at start, truncating the log file).
//
// One pool serves the whole process (`work_queue()`): 7 permanent workers named "vorl-io-0"
// to "vorl-io-6" start with the first use and live until the process ends; short-lived
// dynamic workers are added while jobs queue up, at most 16 workers in all.
//
// Counters (sequentially consistent atomics, read without the queue lock; the spawn and
// retire decisions are heuristics on their momentary values):
//   spawn_count   numbers the threads; bumped by every start attempt.
//   worker_count  live workers: bumped before a start attempt, dropped when a loop ends or
//                 when the thread could not be created.
//   idle_count    +1 while a worker waits on the queue, -1 while it runs a job. It goes below
//                 zero whenever jobs run and nobody waits, so it is always read as signed.
//   spawning      one dynamic start in flight at a time.
//   pool_broken   a worker died of a fatal failure; no further workers are started.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result_cell.h"
#include "vorl/result.h"

namespace vorl {

// A heap-allocated one-shot callable; running it consumes it. Move-only, so it can own
// the filler of a ResultCell (destroying an unrun job abandons the cell).
class Job {
 public:
  Job() = default;
  template <typename F>
  explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void run() && {
    auto impl = std::move(impl_);
    impl->run();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class ThreadPool {
 public:
  static constexpr std::size_t kPermanentWorkers = 7;
  // A dynamic worker is considered when a push leaves this many jobs queued.
  static constexpr std::size_t kSpawnQueueDepth = 8;
  // A new worker only while at most this many exist (so at most 16).
  static constexpr std::uint64_t kMaxWorkersBeforeSpawn = 15;
  // ...and while at most this many workers are waiting.
  static constexpr std::int64_t kMaxIdleForSpawn = 6;
  // A dynamic worker retires after this many jobs and this many checks in a row that saw
  // at least kRetireIdle workers waiting.
  static constexpr std::uint64_t kRetireMinJobs = 5;
  static constexpr std::uint64_t kRetireChecks = 3;
  static constexpr std::int64_t kRetireIdle = 8;
  static constexpr std::chrono::milliseconds kReceiveTimeout{1000};

  // Starts a named thread running `body`, detached. Fails with the operating-system error
  // when the thread cannot be created. A seam for tests.
  using ThreadStarter = std::function<Result<void>(const std::string& name, std::function<void()> body)>;
  static Result<void> start_os_thread(const std::string& name, std::function<void()> body);

  struct Options {
    ThreadStarter start_thread = &ThreadPool::start_os_thread;
    std::chrono::milliseconds receive_timeout = kReceiveTimeout;
  };

  // Starts the permanent workers; a start that fails is logged and the pool goes on.
  explicit ThreadPool(Options options);
  ThreadPool() : ThreadPool(Options{}) {}
  // Stops every worker and waits for each to end; queued jobs are dropped, which wakes
  // their waiters with no result. The process-wide pool is never destroyed.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Appends a job and wakes one waiting worker (a job needs only one; waking them all made
  // every seal of a log buffer pay for a crowd of wake-ups that went back to sleep); a
  // worker busy meanwhile drains the queue before it waits again. Returns the queue length
  // after the push.
  std::size_t push_job(Job job);

  // Starts one worker thread. Fails with ReportableBug once the pool is broken, and with
  // the operating-system error when the thread cannot be created and no worker is left to
  // run the queue; a failed creation while other workers live is only a warning.
  Result<void> spawn_worker(bool permanent);

  // Runs `work` on the pool; the cell receives its return value (Done for void work).
  // Fails when a worker that the queue needs could not be started; the job stays queued.
  template <typename F>
  auto spawn_job(F work) -> Result<ResultCell<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Done,
                                                                  std::invoke_result_t<F&>>>> {
    using R = std::invoke_result_t<F&>;
    using T = std::conditional_t<std::is_void_v<R>, Done, R>;
    auto [filler, cell] = result_cell_pair<T>();
    Job job([work = std::move(work), filler = std::move(filler)]() mutable {
      if constexpr (std::is_void_v<R>) {
        work();
        std::move(filler).fill(Done{});
      } else {
        std::move(filler).fill(work());
      }
    });
    VORL_TRY(after_push(push_job(std::move(job))));
    return std::move(cell);
  }

  std::uint64_t spawn_count() const noexcept { return spawn_count_.load(); }
  std::uint64_t worker_count() const noexcept { return worker_count_.load(); }
  std::int64_t idle_count() const noexcept { return static_cast<std::int64_t>(idle_count_.load()); }
  bool pool_broken() const noexcept { return pool_broken_.load(); }
  std::size_t queue_len();

 private:
  // Step 3 of a submission: maybe start a dynamic worker for a queue of `depth`.
  Result<void> after_push(std::size_t depth);
  void worker_loop(bool permanent);
  void run_loop(bool permanent);
  // Waits up to the receive timeout for a job; sets `stop` when the pool is being destroyed.
  Job receive_with_timeout(bool& stop);
  Job try_pop();
  void run_job(Job job);
  void worker_ended();

  Options options_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Job> queue_;  // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::condition_variable ended_cond_;

  std::atomic<std::uint64_t> spawn_count_{0};
  std::atomic<std::uint64_t> worker_count_{0};
  std::atomic<std::uint64_t> idle_count_{0};  // wraps; read as signed
  std::atomic<bool> spawning_{false};
  std::atomic<bool> pool_broken_{false};
  std::atomic<bool> spawn_warned_{false};
};

// The process-wide pool, built with its permanent workers on first use; or the pool that a
// test has put in its place.
ThreadPool& work_queue();

// Test seam: from now on `work_queue()` is `pool` (nullptr: the process-wide pool again);
// gives back the pool it replaced. A test whose jobs break their pool runs them on a pool of
// its own, which it restores and destroys after everything that queues jobs on it.
ThreadPool* replace_work_queue(ThreadPool* pool);

// Runs `work` on the process-wide pool.
template <typename F>
auto spawn_job(F work) {
  return work_queue().spawn_job(std::move(work));
}

}  // namespace vorl
