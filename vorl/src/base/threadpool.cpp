#include "base/threadpool.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "platform/debug_text.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::threadpool";
// Linux thread names hold 15 bytes.
constexpr std::size_t kMaxThreadName = 15;

std::string io_error_debug(const DbError& error) {
  if (const auto* io = error.get_if<DbError::Io>()) return io->error.debug();
  return error.debug();
}

}  // namespace

Result<void> ThreadPool::start_os_thread(const std::string& name, std::function<void()> body) {
  try {
    std::thread thread(std::move(body));
    // Named from here, so the name is visible as soon as the start returns.
    (void)pthread_setname_np(thread.native_handle(), name.substr(0, kMaxThreadName).c_str());
    thread.detach();
  } catch (const std::system_error& e) {
    return DbError::io(IoError::os(e.code().value()));
  }
  return {};
}

ThreadPool::ThreadPool(Options options) : options_(std::move(options)) {
  for (std::size_t i = 0; i < kPermanentWorkers; ++i) {
    auto started = spawn_worker(true);
    if (!started.ok()) VORL_ERROR(kTarget, "failed to initialize threadpool: {}", started.error().debug());
  }
}

ThreadPool::~ThreadPool() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cond_.notify_all();
  // Dropped now rather than with the pool, so their waiters need not wait for running jobs.
  dropped.clear();
  std::unique_lock lock(mutex_);
  ended_cond_.wait(lock, [&] { return worker_count_.load() == 0; });
}

std::size_t ThreadPool::push_job(Job job) {
  std::size_t depth;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    depth = queue_.size();
  }
  cond_.notify_one();
  return depth;
}

std::size_t ThreadPool::queue_len() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

Result<void> ThreadPool::after_push(std::size_t depth) {
  const bool backed_up = depth >= kSpawnQueueDepth && worker_count_.load() <= kMaxWorkersBeforeSpawn &&
                         idle_count() <= kMaxIdleForSpawn;
  // With no live worker nothing would ever run the job, whatever the depth.
  const bool unattended = worker_count_.load() == 0;
  if (!backed_up && !unattended) return {};
  bool expected = false;
  if (!spawning_.compare_exchange_strong(expected, true)) return {};
  return spawn_worker(false);
}

Result<void> ThreadPool::spawn_worker(bool permanent) {
  if (pool_broken_.load()) {
    return DbError::reportable_bug(
        "IO thread unexpectedly panicked. Please report this failure so that it can be fixed");
  }
  const std::uint64_t n = spawn_count_.fetch_add(1);
  worker_count_.fetch_add(1);
  auto started = options_.start_thread("vorl-io-" + std::to_string(n), [this, permanent] { worker_loop(permanent); });
  if (started.ok()) return {};

  // A worker that never started must not stay counted: the pool would believe it has
  // someone to run its queue, and the cap on workers would be reached by ghosts.
  worker_ended();
  spawning_.store(false);
  if (!spawn_warned_.exchange(true)) {
    VORL_WARN(kTarget, "Failed to dynamically increase the threadpool size: {}.", io_error_debug(started.error()));
  }
  if (worker_count_.load() == 0) return std::move(started).error();
  return {};
}

void ThreadPool::worker_ended() {
  // Under the mutex, so that the destructor cannot finish between the decrement and the
  // notification; nothing of the pool is touched after the unlock.
  std::lock_guard lock(mutex_);
  worker_count_.fetch_sub(1);
  ended_cond_.notify_all();
}

void ThreadPool::worker_loop(bool permanent) {
  std::string failure;
  try {
    run_loop(permanent);
  } catch (const Fatal& e) {
    failure = "Fatal(" + debug_quote(e.text()) + ")";
  } catch (const std::exception& e) {
    failure = "Exception(" + debug_quote(e.what()) + ")";
  } catch (...) {
    failure = "Unknown";
  }
  if (!failure.empty()) {
    VORL_ERROR(kTarget, "IO thread unexpectedly terminated. Please report this failure so that it can be fixed: {}",
               failure);
    pool_broken_.store(true);
  }
  worker_ended();
}

void ThreadPool::run_loop(bool permanent) {
  spawning_.store(false);
  std::uint64_t jobs_run = 0;
  std::uint64_t surplus_checks = 0;
  while (permanent || jobs_run < kRetireMinJobs || surplus_checks < kRetireChecks) {
    bool stop = false;
    Job job = receive_with_timeout(stop);
    if (stop) return;
    if (job) {
      run_job(std::move(job));
      ++jobs_run;
    }
    while (Job next = try_pop()) {
      run_job(std::move(next));
      ++jobs_run;
    }
    if (idle_count() < kRetireIdle) {
      surplus_checks = 0;
    } else {
      ++surplus_checks;
    }
  }
}

Job ThreadPool::receive_with_timeout(bool& stop) {
  std::unique_lock lock(mutex_);
  const auto cutoff = std::chrono::steady_clock::now() + options_.receive_timeout;
  while (queue_.empty() && !stopping_) {
    idle_count_.fetch_add(1);
    const auto status = cond_.wait_until(lock, cutoff);
    idle_count_.fetch_sub(1);
    if (status == std::cv_status::timeout) break;
  }
  if (stopping_) {
    stop = true;
    return {};
  }
  if (queue_.empty()) return {};
  Job job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

Job ThreadPool::try_pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty() || stopping_) return {};
  Job job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

void ThreadPool::run_job(Job job) {
  idle_count_.fetch_sub(1);
  std::move(job).run();
  idle_count_.fetch_add(1);
}

namespace {
std::atomic<ThreadPool*> g_work_queue_override{nullptr};
}  // namespace

ThreadPool& work_queue() {
  if (ThreadPool* replaced = g_work_queue_override.load(std::memory_order_acquire)) return *replaced;
  // Never destroyed: its detached workers outlive every static destructor.
  static ThreadPool* const pool = new ThreadPool();
  return *pool;
}

ThreadPool* replace_work_queue(ThreadPool* pool) { return g_work_queue_override.exchange(pool, std::memory_order_acq_rel); }

}  // namespace vorl
