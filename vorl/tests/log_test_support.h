#pragma once
// Test helpers for the log: a database directory on a file system, the log started the
// way the page cache's start does it, and a recovery that reads everything back.
//
// In these tests every log message is a page of its own, so the recovered snapshot's page
// table simply lists every recovered message: it keeps each segment that holds one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/config.h"
#include "pagecache/header.h"
#include "pagecache/iterator.h"
#include "pagecache/logger.h"
#include "pagecache/parallel_io.h"
#include "pagecache/segment.h"
#include "pagecache/snapshot.h"
#include "platform/epoch.h"
#include "testing/fault_fs.h"
#include "platform/file.h"

namespace vorl::testing {

inline const std::filesystem::path kDbDir = "/db";

// How many trials to run: fewer under the sanitizers, which run the suite several times
// slower.
constexpr int trial_count(int under_sanitizer, int plain) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  (void)plain;
  return under_sanitizer;
#else
  (void)under_sanitizer;
  return plain;
#endif
}

// The seeds of a crash trial: `count` of them from `first`, or only TB_CRASH_SEED when set
// (to replay the one that a failure names).
inline std::vector<std::uint64_t> crash_seeds(std::uint64_t first, int count) {
  if (const char* replay = std::getenv("TB_CRASH_SEED")) return {std::stoull(replay)};
  std::vector<std::uint64_t> seeds;
  for (int trial = 0; trial < count; ++trial) seeds.push_back(first + static_cast<std::uint64_t>(trial));
  return seeds;
}

// A message body of `len` bytes determined by `seed`.
inline std::vector<std::uint8_t> body_for(std::uint64_t seed, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

class RawBody final : public MessageBody {
 public:
  explicit RawBody(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::size_t size() const override { return bytes_.size(); }
  void write(ByteWriter& out) const override { out.bytes(bytes_); }
  std::string debug() const override { return bytes_debug(bytes_); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Opens (creating) the log file of the database directory `config` names on `fs`.
// With `sync_db_dir` false the directory's entries ("blobs", "db") are not yet durable.
inline RunningConfig open_config(io::FileSystem& fs, Config config, bool sync_db_dir = true) {
  const std::filesystem::path dir = config->path;
  EXPECT_TRUE(fs.create_dir_all(dir / "blobs").ok());
  EXPECT_TRUE(fs.sync_dir(dir.parent_path()).ok());
  if (sync_db_dir) {
    EXPECT_TRUE(fs.sync_dir(dir).ok());
  }
  io::OpenOptions options;
  options.read = true;
  options.write = true;
  options.create = true;
  auto file = fs.open(dir / "db", options);
  EXPECT_TRUE(file.ok());
  if (sync_db_dir) {
    EXPECT_TRUE(fs.sync_dir(dir).ok());
  }
  return RunningConfig{config, file.ok() ? *file : nullptr};
}

// The same for kDbDir with segments of `segment_size`; a `temporary` log skips its file
// syncs.
inline RunningConfig open_config(io::FileSystem& fs, std::uint64_t segment_size, bool sync_db_dir = true,
                                 bool temporary = false) {
  Config config;
  config->segment_size = segment_size;
  config->path = kDbDir;
  config->flush_every_ms = std::nullopt;
  config->temporary = temporary;
  return open_config(fs, std::move(config), sync_db_dir);
}

struct Recovered {
  std::vector<LogItem> items;
  Snapshot snapshot;
};

// Reads the whole log back the way recovery does and builds the snapshot the log starts from.
inline Result<Recovered> recover(const RunningConfig& config, io::FileSystem& fs) {
  VORL_TRY_ASSIGN(LogIter iter, recovery_log_iter(0, config, fs));
  Recovered out;
  while (true) {
    VORL_TRY_ASSIGN(std::optional<LogItem> item, iter.next());
    if (!item) break;
    out.items.push_back(*item);
  }
  // Where the log continues, as advance_snapshot settles it: the lsn just past the last
  // message, inside its segment while that is still being read and has room for a message.
  if (iter.cur_lsn()) {
    const Lsn s = static_cast<Lsn>(config->segment_size);
    const Lsn cur = *iter.cur_lsn();
    const Lsn offset = cur % s;
    if (offset + static_cast<Lsn>(MAX_MSG_HEADER_LEN) >= s) {
      out.snapshot.stable_lsn = cur + s - offset;
    } else {
      out.snapshot.stable_lsn = cur;
      out.snapshot.active_segment = iter.segment_offset();
    }
  }
  for (const LogItem& item : out.items) {
    out.snapshot.pt.push_back(PageState::present(VersionLocation{item.lsn, item.pointer, item.len}));
  }
  return out;
}

// Starts the log from `snapshot` (accountant, then buffers).
inline Result<std::unique_ptr<Log>> start_log(const RunningConfig& config, io::FileSystem& fs, const Snapshot& snapshot,
                                              std::shared_ptr<SegmentCleaner> cleaner = nullptr) {
  if (!cleaner) cleaner = std::make_shared<SegmentCleaner>();
  VORL_TRY_ASSIGN(SegmentAccountant accountant, SegmentAccountant::start(config, snapshot, cleaner, fs));
  LogStartPoint at{snapshot.stable_lsn, snapshot.active_segment};
  VORL_TRY_ASSIGN(std::shared_ptr<IoBufs> iobufs, IoBufs::start(config, at, std::move(accountant), cleaner, fs));
  return std::make_unique<Log>(std::move(iobufs));
}

// Accounts a completed message as a version of page `pid`, as the page cache does: a
// segment holding no accounted version is garbage, freed and reused.
inline void account(Log& log, PageId pid, Lsn lsn, DiskPtr pointer, std::uint64_t len) {
  log.iobufs()->accountant_mark_link(pid, CacheInfo{0, lsn, pointer, len});
}

// Reserves a raw message for page `pid`, completes and accounts it.
inline Result<std::pair<Lsn, DiskPtr>> write_raw(Log& log, PageId pid, std::vector<std::uint8_t> body,
                                                 bool to_blob = false) {
  // Like the page cache, stay pinned from the reservation until the version is accounted.
  epoch::Guard guard = epoch::pin();
  RawBody raw(std::move(body));
  VORL_TRY_ASSIGN(Reservation r, log.reserve_message(to_blob ? MessageKind::BlobNode : MessageKind::InlineNode, pid,
                                                     raw, to_blob));
  const std::size_t len = r.len();
  VORL_TRY_ASSIGN(auto done, r.complete());
  account(log, pid, done.first, done.second, len);
  return done;
}

// Reads the whole segment that holds `lid` from the log file.
inline std::vector<std::uint8_t> read_segment_bytes(const RunningConfig& config, LogOffset lid) {
  const std::uint64_t s = config->segment_size;
  std::vector<std::uint8_t> buf(s, 0);
  auto n = read_exact_at_or_eof(*config.file, buf, lid - lid % s);
  EXPECT_TRUE(n.ok());
  buf.resize(n.ok() ? *n : 0);
  return buf;
}

// The message at `lid` with lsn `lsn`, read back from the log file.
inline Result<LogRead> read_back(const RunningConfig& config, io::FileSystem& fs, LogOffset lid, Lsn lsn) {
  const std::uint64_t s = config->segment_size;
  auto segment = read_segment_bytes(config, lid);
  return read_message(segment, lid - lid % s, lid, lsn, config, fs);
}

// A fixture with a fresh log on an in-memory file system.
class FreshLog : public ::testing::Test {
 protected:
  void open(std::uint64_t segment_size) {
    config_ = open_config(fs_, segment_size);
    auto log = start_log(config_, fs_, Snapshot{});
    ASSERT_TRUE(log.ok()) << log.error().debug();
    log_ = std::move(*log);
  }

  io::FaultFs fs_;
  RunningConfig config_;
  std::unique_ptr<Log> log_;
};

}  // namespace vorl::testing
