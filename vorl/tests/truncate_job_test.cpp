/*
 * Tests the job that shortens the log file, both called directly and submitted to a thread pool. A
 * fixture writes a durable part and an unsynced tail to a fault-injecting file system, the job
 * runs, and its outcome is read from a result cell. A simulated power loss then tells a synced
 * truncation from one that only changed the live file.
 */
#include "pagecache/truncate_job.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "testing/fault_fs.h"

namespace vorl {
namespace {

using io::FaultFs;

// A log file with `synced` bytes made durable and `unsynced` more written after them.
struct LogFile {
  FaultFs fs;
  RunningConfig config;
  LogFile(std::size_t synced, std::size_t unsynced) {
    auto file = fs.open("/db", io::OpenOptions{.read = true, .write = true, .create = true});
    EXPECT_TRUE(file.ok());
    config = RunningConfig{Config(), file.value()};
    EXPECT_TRUE(config.file->write_all_at(std::vector<std::uint8_t>(synced, 1), 0).ok());
    // Only the bytes written before this call survive a crash, so the tail must be written after
    // it.
    fs.persist_all();
    EXPECT_TRUE(config.file->write_all_at(std::vector<std::uint8_t>(unsynced, 2), synced).ok());
  }
  // The log's length after a power loss.
  std::uint64_t durable_len() {
    // The crash discards unsynced state for good, so look at the live file before calling this.
    fs.crash();
    auto bytes = fs.read_file("/db");
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? bytes.value().size() : 0;
  }
};

// Runs the job on the calling thread, so the cell is already settled when it is waited on.
Result<void> run(RunningConfig config, std::uint64_t len) {
  auto [filler, cell] = result_cell_pair<Result<void>>();
  truncate_job(TruncateJob{std::move(config), std::move(filler), len});
  auto got = std::move(cell).wait();
  EXPECT_TRUE(got.has_value());
  return got ? std::move(*got) : Result<void>();
}

TEST(TruncateJob, ShortensTheFileAndSyncsIt) {
  testing::LogCapture logs;
  LogFile log(4096, 1024);
  ASSERT_TRUE(run(log.config, 2048).ok());
  EXPECT_EQ(log.config.file->len().value(), 2048u);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"DEBUG vorl::pagecache::segment: truncating file to length 2048"});
  EXPECT_EQ(log.durable_len(), 2048u);
}

TEST(TruncateJob, ToTheCurrentLengthStillSyncs) {
  LogFile log(4096, 1024);
  // 4096 + 1024 = 5120, so the length stays the same and only a sync can save the tail; without
  // one the crash would leave 4096.
  ASSERT_TRUE(run(log.config, 5120).ok());
  EXPECT_EQ(log.durable_len(), 5120u) << "the unsynced tail became durable";
}

// A failed set_len is not followed by a sync; either failure comes back as its Io error.
TEST(TruncateJob, FailuresAreReturnedInTheCell) {
  const std::pair<FaultFs::Op, int> cases[] = {{FaultFs::Op::SetLen, ENOSPC}, {FaultFs::Op::Sync, EIO}};
  for (const auto& [op, code] : cases) {
    SCOPED_TRACE(code);
    LogFile log(4096, 1024);
    log.fs.fail_next(op, code);
    auto r = run(log.config, 2048);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<DbError::Io>());
    EXPECT_EQ(r.error().get_if<DbError::Io>()->error.os_code(), code);
    // In the Sync case the length was already set to 2048, yet the crash brings back 4096.
    EXPECT_EQ(log.durable_len(), 4096u) << "nothing was synced";
  }
}

TEST(TruncateJobConcurrency, RunsOnThePoolAndReleasesTheFile) {
  LogFile log(4096, 0);
  std::weak_ptr<io::File> file = log.config.file;
  ThreadPool pool;
  // Moving the config leaves the fixture without a reference, so the weak pointer can expire once
  // the job lets go.
  auto cell = submit_truncation(std::move(log.config), 1024, pool);
  auto got = std::move(cell).wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->ok());
  // The job was the last holder of the file; it let go before (or as) it filled the cell.
  for (int i = 0; i < 1000000 && !file.expired(); ++i) std::this_thread::yield();
  EXPECT_TRUE(file.expired());
  EXPECT_EQ(log.fs.read_file("/db").value().size(), 1024u);
}

TEST(TruncateJobConcurrency, ADroppedJobGivesNoResult) {
  LogFile log(4096, 0);
  std::optional<ResultCell<Result<void>>> cell;
  {
    ThreadPool::Options no_threads;
    no_threads.start_thread = [](const std::string&, std::function<void()>) -> Result<void> {
      return DbError::io(IoError::os(EAGAIN));
    };
    // Declared before the pool, so it still captures logs while the pool is destroyed.
    testing::LogCapture quiet;
    ThreadPool pool(no_threads);
    cell.emplace(submit_truncation(log.config, 1024, pool));
  }
  // The cell outlives the pool, and an empty result means that the job never ran, rather than that
  // it failed.
  EXPECT_FALSE(std::move(*cell).wait().has_value());
  EXPECT_EQ(log.fs.read_file("/db").value().size(), 4096u);
}

}  // namespace
}  // namespace vorl
