#include "base/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "vorl/fatal.h"

namespace vorl {
namespace {

using namespace std::chrono_literals;

// Names of this process's threads, from /proc/self/task/*/comm.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++names[name];
  }
  return names;
}

int pool_threads(const std::map<std::string, int>& names) {
  int n = 0;
  for (const auto& [name, count] : names) {
    if (name.rfind("vorl-io-", 0) == 0) n += count;
  }
  return n;
}

// Jobs that block until opened; counts how many have started.
class Gate {
 public:
  void pass() {
    entered_.fetch_add(1);
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cond_.notify_all();
  }
  void await_entered(std::uint64_t n) const {
    while (entered_.load() < n) std::this_thread::yield();
  }

 private:
  std::atomic<std::uint64_t> entered_{0};
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

using testing::LogCapture;

// Runs first, so that the process-wide pool is started by this test.
TEST(ThreadPoolConcurrency, FirstSubmissionStartsSevenNamedWorkers) {
  if (pool_threads(thread_names()) != 0) GTEST_SKIP() << "the process pool is already running (a repeated run)";
  auto cell = spawn_job([] { return thread_names(); });
  ASSERT_TRUE(cell.ok());
  auto names = std::move(cell.value()).wait();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(pool_threads(*names), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ((*names)["vorl-io-" + std::to_string(i)], 1) << i;
  EXPECT_EQ(work_queue().worker_count(), 7u);
}

TEST(ThreadPoolConcurrency, ResultsReachTheirWaitersFromManySubmitters) {
  ThreadPool pool;
  constexpr int kThreads = 4;
  constexpr int kJobs = 300;
  std::vector<std::thread> submitters;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      std::vector<ResultCell<int>> cells;
      for (int i = 0; i < kJobs; ++i) {
        auto cell = pool.spawn_job([v = t * kJobs + i] { return v; });
        if (!cell.ok()) {
          wrong.fetch_add(1);
          continue;
        }
        cells.push_back(std::move(cell.value()));
      }
      for (int i = 0; i < kJobs; ++i) {
        if (std::move(cells[i]).wait() != std::optional<int>(t * kJobs + i)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& s : submitters) s.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Grows one dynamic worker per backed-up push while every worker is busy (idle_count is then
// below zero, which must read as "no one idle"), never beyond 16, and once the load is gone
// the dynamic workers retire down to the one that never sees 8 others waiting.
TEST(ThreadPoolConcurrency, GrowsUnderABackedUpQueueAndShrinksBack) {
  ThreadPool pool(ThreadPool::Options{.receive_timeout = 5ms});
  Gate gate;
  std::vector<ResultCell<Done>> cells;
  auto submit = [&] {
    auto cell = pool.spawn_job([&] { gate.pass(); });
    ASSERT_TRUE(cell.ok());
    cells.push_back(std::move(cell.value()));
  };
  for (int i = 0; i < 7; ++i) submit();
  gate.await_entered(7);
  EXPECT_LT(pool.idle_count(), 0);
  for (int i = 0; i < 7; ++i) submit();  // a queue of 7: no dynamic worker
  EXPECT_EQ(pool.worker_count(), 7u);
  for (int i = 0; i < 30; ++i) {
    const auto before = pool.worker_count();
    submit();
    if (pool.worker_count() > before) gate.await_entered(pool.worker_count());
    if (i == 0) {
      EXPECT_EQ(pool.worker_count(), 8u) << "a queue of 8 starts a worker";
    }
  }
  EXPECT_EQ(pool.worker_count(), 16u);
  EXPECT_EQ(pool.spawn_count(), 16u);
  gate.open();
  for (auto& c : cells) EXPECT_TRUE(std::move(c).wait().has_value());
  cells.clear();

  // Retiring needs 5 jobs per dynamic worker and three quiet checks in a row: rounds of
  // jobs, each followed by a pause that lets idle workers check, until it has happened
  // however slow the machine is (a pool that never shrinks fails by the test's timeout).
  // The last dynamic worker never sees 8 others waiting, so exactly one stays.
  while (pool.worker_count() > 8) {
    std::vector<ResultCell<Done>> quick;
    for (int i = 0; i < 16; ++i) {
      auto cell = pool.spawn_job([] { std::this_thread::sleep_for(200us); });
      ASSERT_TRUE(cell.ok());
      quick.push_back(std::move(cell.value()));
    }
    for (auto& c : quick) EXPECT_TRUE(std::move(c).wait().has_value());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool.worker_count(), 8u);
  EXPECT_FALSE(pool.pool_broken());
}

TEST(ThreadPoolConcurrency, FatalJobWakesItsWaiterEmptyAndBreaksThePool) {
  LogCapture logs;
  ThreadPool pool;
  auto failing = pool.spawn_job([]() -> int { fatal("boom"); });
  ASSERT_TRUE(failing.ok());
  EXPECT_FALSE(std::move(failing.value()).wait().has_value());
  while (pool.worker_count() != 6) std::this_thread::yield();
  EXPECT_TRUE(pool.pool_broken());
  EXPECT_EQ(logs.count_starting_with("ERROR vorl::threadpool: IO thread unexpectedly terminated."), 1);

  // The remaining workers still run jobs; a new worker is refused.
  auto ok = pool.spawn_job([] { return 5; });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(std::move(ok.value()).wait(), std::optional<int>(5));
  auto refused = pool.spawn_worker(false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<DbError::ReportableBug>());
  EXPECT_EQ(refused.error().get_if<DbError::ReportableBug>()->text.rfind("IO thread unexpectedly panicked.", 0), 0u);
}

TEST(ThreadPoolConcurrency, QueuedJobsDroppedWithThePoolWakeTheirWaiters) {
  auto pool = std::make_unique<ThreadPool>();
  Gate gate;
  std::vector<ResultCell<Done>> blocked;
  for (int i = 0; i < 7; ++i) blocked.push_back(std::move(pool->spawn_job([&] { gate.pass(); }).value()));
  gate.await_entered(7);
  auto queued = pool->spawn_job([] { return 1; });
  ASSERT_TRUE(queued.ok());
  std::thread destroyer([&] { pool.reset(); });
  // The destructor waits for the running jobs; the queued one is dropped unrun.
  EXPECT_FALSE(std::move(queued.value()).wait().has_value());
  gate.open();
  destroyer.join();
  for (auto& c : blocked) EXPECT_TRUE(std::move(c).wait().has_value());
}

// A start seam that fails while `fail` is set and otherwise starts real threads.
struct FlakyStarter {
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> attempts = std::make_shared<std::atomic<int>>(0);
  ThreadPool::ThreadStarter starter() const {
    return [fail = fail, attempts = attempts](const std::string& name, std::function<void()> body) -> Result<void> {
      attempts->fetch_add(1);
      if (fail->load()) return DbError::io(IoError::os(EAGAIN));
      return ThreadPool::start_os_thread(name, std::move(body));
    };
  }
};

TEST(ThreadPoolConcurrency, AThreadThatCannotBeCreatedIsNotCountedAndWarnsOnce) {
  LogCapture logs;
  FlakyStarter flaky;
  ThreadPool pool(ThreadPool::Options{.start_thread = flaky.starter(), .receive_timeout = 5ms});
  Gate gate;
  std::vector<ResultCell<Done>> cells;
  for (int i = 0; i < 7; ++i) cells.push_back(std::move(pool.spawn_job([&] { gate.pass(); }).value()));
  gate.await_entered(7);
  flaky.fail->store(true);
  for (int i = 0; i < 10; ++i) {
    auto cell = pool.spawn_job([&] { gate.pass(); });
    ASSERT_TRUE(cell.ok()) << "live workers remain, so the submission succeeds";
    cells.push_back(std::move(cell.value()));
  }
  // Depths 8, 9 and 10 each tried (and failed) to start a worker; none stays counted.
  EXPECT_EQ(flaky.attempts->load(), 7 + 3);
  EXPECT_EQ(pool.worker_count(), 7u);
  EXPECT_EQ(logs.count_starting_with(
                "WARN vorl::threadpool: Failed to dynamically increase the threadpool size: Os { code: 11, kind: WouldBlock"),
            1);
  EXPECT_EQ(logs.count_starting_with("WARN vorl::threadpool: Failed to dynamically increase"), 1);

  // Once threads can be created again, the next backed-up push grows the pool.
  flaky.fail->store(false);
  auto cell = pool.spawn_job([&] { gate.pass(); });
  ASSERT_TRUE(cell.ok());
  cells.push_back(std::move(cell.value()));
  EXPECT_EQ(pool.worker_count(), 8u);
  gate.open();
  for (auto& c : cells) EXPECT_TRUE(std::move(c).wait().has_value());
}

TEST(ThreadPoolConcurrency, WithNoWorkerAliveASubmissionFailsInsteadOfHanging) {
  LogCapture logs;
  FlakyStarter flaky;
  flaky.fail->store(true);
  ThreadPool pool(ThreadPool::Options{.start_thread = flaky.starter(), .receive_timeout = 5ms});
  EXPECT_EQ(pool.worker_count(), 0u);
  EXPECT_EQ(logs.count_starting_with("ERROR vorl::threadpool: failed to initialize threadpool: Io(Os { code: 11"), 7);

  auto refused = pool.spawn_job([] { return 1; });
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<DbError::Io>());
  EXPECT_EQ(pool.queue_len(), 1u);

  // The first start that succeeds picks up what was queued, even below a depth of 8.
  flaky.fail->store(false);
  auto cell = pool.spawn_job([] { return 2; });
  ASSERT_TRUE(cell.ok());
  EXPECT_EQ(std::move(cell.value()).wait(), std::optional<int>(2));
  EXPECT_EQ(pool.worker_count(), 1u);
}

}  // namespace
}  // namespace vorl
