// The periodic flusher: seals and syncs every period, cleans, stops when dropped, and
// reports its failures.
#include "flusher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "log_test_support.h"
#include "testing/fault_fs.h"
#include "vorl/fatal.h"

namespace vorl {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t S = 4096;

// Names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

bool has_flusher_thread() {
  auto names = thread_names();
  return std::find(names.begin(), names.end(), "log flusher") != names.end();
}

template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class FlusherConcurrency : public testing::FreshLog {
 protected:
  void SetUp() override { open(S); }
  std::unique_ptr<Flusher> start(
      Flusher::RewritePage rewrite = [](PageId, LogOffset, std::span<const PageId>) { return Result<void>(); },
      std::uint64_t period_ms = 20) {
    return Flusher::start("log flusher", log_->iobufs(), std::move(rewrite), period_ms);
  }

  // The log and its jobs end before the capture does.
  void TearDown() override { log_.reset(); }

  testing::LogCapture logs_;
};

TEST_F(FlusherConcurrency, SealsAndSyncsEveryPeriodWithoutAFlushAndStopsWhenDropped) {
  auto flusher = start();
  EXPECT_TRUE(has_flusher_thread());
  auto w = testing::write_raw(*log_, 2, testing::body_for(1, 100));
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(eventually([&] { return log_->iobufs()->stable_lsn() >= w->first; }));
  // Durable: it survives a power loss.
  EXPECT_TRUE(eventually([&] { return logs_.count_starting_with("TRACE vorl::pagecache::iobuf: skipping roll_iobuf") > 0; }));
  fs_.crash();
  flusher.reset();
  EXPECT_FALSE(has_flusher_thread());
  log_.reset();
  config_ = testing::open_config(fs_, S);
  auto recovered = testing::recover(config_, fs_);
  ASSERT_TRUE(recovered.ok());
  ASSERT_EQ(recovered->items.size(), 1u);
  EXPECT_EQ(recovered->items[0].pid, 2u);
}

TEST_F(FlusherConcurrency, DroppingWakesASleepingFlusherAtOnce) {
  auto flusher = start([](PageId, LogOffset, std::span<const PageId>) { return Result<void>(); }, 60'000);
  // Its first cycle has begun (it seals or skips the current buffer); the thread holds its
  // state lock until it falls asleep, so the drop below can only reach it asleep.
  ASSERT_TRUE(eventually([&] {
    const auto lines = logs_.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.find("roll_iobuf") != std::string::npos; });
  }));
  auto begin = std::chrono::steady_clock::now();
  flusher.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

TEST_F(FlusherConcurrency, HandsThePagesOfDrainingSegmentsToTheRewriteHook) {
  std::mutex mutex;
  std::vector<std::pair<PageId, LogOffset>> seen;
  std::vector<std::vector<PageId>> told_ahead;  // what each step heard of the next ones
  log_->iobufs()->cleaner()->add_pids(3 * S, {7, 8});
  auto flusher = start([&](PageId pid, LogOffset segment, std::span<const PageId> ahead) {
    std::lock_guard lock(mutex);
    seen.emplace_back(pid, segment);
    told_ahead.emplace_back(ahead.begin(), ahead.end());
    return Result<void>();
  });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 2;
  }));
  flusher.reset();
  EXPECT_EQ(seen, (std::vector<std::pair<PageId, LogOffset>>{{7, 3 * S}, {8, 3 * S}}));
  EXPECT_EQ(told_ahead, (std::vector<std::vector<PageId>>{{8, 0, 0}, {0, 0, 0}}));
}

// One cycle goes past a drained segment's emptied entry to the segments behind it: a
// window that ended there cleaned one segment per period while writes drained many.
TEST_F(FlusherConcurrency, OneCycleCleansEveryDrainingSegmentInItsWindow) {
  std::mutex mutex;
  std::vector<std::pair<PageId, LogOffset>> seen;
  log_->iobufs()->cleaner()->add_pids(S, {7});
  log_->iobufs()->cleaner()->add_pids(2 * S, {});
  log_->iobufs()->cleaner()->add_pids(3 * S, {8, 9});
  // A period far longer than the test: only the first cycle's window can clean.
  auto flusher = start(
      [&](PageId pid, LogOffset segment, std::span<const PageId>) {
        std::lock_guard lock(mutex);
        seen.emplace_back(pid, segment);
        return Result<void>();
      },
      600'000);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 3;
  }));
  flusher.reset();
  EXPECT_EQ(seen, (std::vector<std::pair<PageId, LogOffset>>{{7, S}, {8, 3 * S}, {9, 3 * S}}));
  EXPECT_FALSE(log_->iobufs()->cleaner()->has_entries());
}

// A failed rewrite is logged and tried again in a later cycle, after the pages still
// queued; the thread goes on sealing and syncing every period meanwhile.
TEST_F(FlusherConcurrency, AFailedRewriteIsTriedAgainLaterAndTheFlusherGoesOn) {
  log_->iobufs()->cleaner()->add_pids(S, {7, 8});
  std::mutex mutex;
  std::vector<std::pair<PageId, LogOffset>> seen;
  auto flusher = start([&](PageId pid, LogOffset segment, std::span<const PageId>) -> Result<void> {
    std::lock_guard lock(mutex);
    seen.emplace_back(pid, segment);
    if (pid == 7 && std::count(seen.begin(), seen.end(), std::make_pair(pid, segment)) == 1) {
      return DbError::unsupported("no");
    }
    return Result<void>();
  });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 3;
  }));
  EXPECT_EQ(logs_.count_starting_with("ERROR vorl::flusher: failed to clean file from periodic flush thread: "), 1);
  EXPECT_EQ(flusher->state(), FlusherState::Running);
  // Still sealing and syncing by itself.
  auto w = testing::write_raw(*log_, 2, testing::body_for(1, 100));
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(eventually([&] { return log_->iobufs()->stable_lsn() >= w->first; }));
  flusher.reset();
  EXPECT_EQ(seen, (std::vector<std::pair<PageId, LogOffset>>{{7, S}, {8, S}, {7, S}}));
  EXPECT_TRUE(log_->iobufs()->cleaner()->retries().empty());
}

// A fatal failure on the thread ends it; the drop reports the failure's debug form.
TEST_F(FlusherConcurrency, AFatalFailureEndsItAndIsReportedWhenDropped) {
  log_->iobufs()->cleaner()->add_pids(S, {7});
  auto flusher =
      start([](PageId, LogOffset, std::span<const PageId>) -> Result<void> { fatal("broken \"invariant\""); });
  EXPECT_TRUE(eventually([&] { return flusher->state() == FlusherState::Stopped; }));
  flusher.reset();
  EXPECT_EQ(logs_.count_starting_with(
                "ERROR vorl::flusher: error joining Periodic thread: \"broken \\\"invariant\\\"\""),
            1);
}

// A failure stored by an earlier write or sync does not end the thread through the next
// seal: it seals and cleans nothing while the error stands, and goes on syncing.
TEST_F(FlusherConcurrency, AStoredErrorNeitherStopsItNorMakesItSeal) {
  ASSERT_TRUE(testing::write_raw(*log_, 2, testing::body_for(1, 10)).ok());
  log_->iobufs()->cleaner()->add_pids(S, {7});
  log_->iobufs()->record_error(DbError::io(IoError::os(EIO)));
  fs_.fail_always(io::FaultFs::Op::Sync, EIO);
  bool rewritten = false;
  auto flusher = start([&](PageId, LogOffset, std::span<const PageId>) {
    rewritten = true;
    return Result<void>();
  });
  EXPECT_TRUE(eventually([&] {
    return logs_.count_starting_with("ERROR vorl::flusher: failed to fsync from periodic flush thread: ") >= 3;
  }));
  EXPECT_EQ(flusher->state(), FlusherState::Running);
  EXPECT_FALSE(header_word::is_sealed(log_->iobufs()->current()->header.load()));
  EXPECT_EQ(logs_.count_starting_with("ERROR vorl::flusher: failed to flush from periodic flush thread"), 0);
  flusher.reset();
  EXPECT_FALSE(rewritten);
  fs_.clear_faults();
}

// Linux reports a failed write-back once per open file: after a failed fsync nothing may
// be reported durable, so the failure becomes the database's stored error.
TEST_F(FlusherConcurrency, AFailedFsyncIsLoggedAndStoredAndTheFlusherGoesOn) {
  fs_.fail_always(io::FaultFs::Op::Sync, EIO);
  auto flusher = start();
  // The operating system's error as it reports it, not wrapped in the engine's error.
  EXPECT_TRUE(eventually([&] {
    return logs_.count_starting_with(
               "ERROR vorl::flusher: failed to fsync from periodic flush thread: Input/output error (os error 5)") >= 2;
  }));
  EXPECT_EQ(flusher->state(), FlusherState::Running);
  auto stored = log_->iobufs()->stored_error();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->is<DbError::Io>());
  EXPECT_FALSE(testing::write_raw(*log_, 2, testing::body_for(1, 10)).ok());
  EXPECT_FALSE(log_->flush().ok());
  flusher.reset();
  fs_.clear_faults();
}

}  // namespace
}  // namespace vorl
