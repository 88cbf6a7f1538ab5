// Reading, advancing and writing snapshot files over a real log on the fault-injecting
// file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "log_capture.h"
#include "log_test_support.h"
#include "pagecache/blob_io.h"
#include "pagecache/snapshot.h"

namespace vorl {
namespace {

using testing::kDbDir;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kSeg = 64 * 1024;
constexpr Lsn S = static_cast<Lsn>(kSeg);

bool is_corruption(const DbError& e) { return e.is<DbError::Corruption>(); }

std::set<std::string> snapshot_names(io::FileSystem& fs) {
  std::set<std::string> out;
  const std::vector<std::string> names = fs.list_dir(kDbDir).value();
  for (const auto& name : names) {
    if (name.starts_with("snap.")) out.insert(name);
  }
  return out;
}

void put_file(io::FileSystem& fs, const std::filesystem::path& path, const Bytes& bytes) {
  io::OpenOptions options;
  options.write = true;
  options.create = true;
  options.truncate = true;
  auto file = fs.open(path, options);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE((*file)->write_all_at(bytes, 0).ok());
  ASSERT_TRUE((*file)->sync_all().ok());
  ASSERT_TRUE(fs.sync_dir(path.parent_path()).ok());
}

// What the page cache's start does: the newest snapshot, advanced over the log after it.
Result<Snapshot> recover_on(const RunningConfig& config, io::FileSystem& fs) {
  VORL_TRY_ASSIGN(Snapshot snapshot, read_snapshot_or_default(config, fs));
  VORL_TRY_ASSIGN(LogIter iter, recovery_log_iter(snapshot.stable_lsn.value_or(0), config, fs));
  return advance_snapshot(std::move(iter), std::move(snapshot), config, fs);
}

// A log on a fault-injecting file system that can be released and recovered repeatedly.
class SnapshotAdvance : public ::testing::Test {
 protected:
  void SetUp() override { config_ = testing::open_config(fs_, kSeg); }

  void start(const Snapshot& from) {
    auto log = testing::start_log(config_, fs_, from);
    ASSERT_TRUE(log.ok()) << log.error().debug();
    log_ = std::move(*log);
  }
  // Writes one message for `pid` of `body_len` bytes; returns (lsn, length in the log).
  std::pair<Lsn, std::uint64_t> write(PageId pid, std::size_t body_len, MessageKind kind = MessageKind::InlineNode) {
    epoch::Guard guard = epoch::pin();
    testing::RawBody body(testing::body_for(pid, body_len));
    auto r = log_->reserve_message(kind, pid, body, false);
    EXPECT_TRUE(r.ok()) << r.error().debug();
    const std::uint64_t len = r->len();
    auto done = r->complete();
    EXPECT_TRUE(done.ok());
    testing::account(*log_, pid, done->first, done->second, len);
    return {done->first, len};
  }
  // Flushes and releases the log, as a clean shutdown does.
  void release() {
    ASSERT_TRUE(log_->flush().ok());
    log_.reset();
  }
  Result<Snapshot> recover() { return recover_on(config_, fs_); }

  io::FaultFs fs_;
  RunningConfig config_;
  std::unique_ptr<Log> log_;
};

// The restart point: the snapshot's stable lsn is the lsn just past the last message, the
// log resumes exactly there, and both the messages before and after a restart survive the
// next recovery, inside one segment and across a segment change.
TEST_F(SnapshotAdvance, WritesBeforeAndAfterARestartFromARealSnapshotAllRecover) {
  start(Snapshot{});
  std::map<PageId, Lsn> written;
  for (PageId pid = 0; pid < 5; ++pid) written[pid] = write(pid, 100 + pid).first;
  const auto [last_lsn, last_len] = write(5, 300);
  written[5] = last_lsn;
  release();

  auto first = recover();
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_EQ(first->stable_lsn, last_lsn + static_cast<Lsn>(last_len));
  EXPECT_EQ(first->active_segment, LogOffset{0});
  EXPECT_EQ(snapshot_names(fs_), std::set<std::string>{snapshot_file_name(first->stable_lsn)});

  start(*first);
  const Lsn resumed = write(6, 50).first;
  EXPECT_EQ(resumed, *first->stable_lsn) << "the first message after a restart takes the stable lsn";
  written[6] = resumed;
  // Enough to fill the segment and go on in the next.
  for (PageId pid = 7; pid < 30; ++pid) written[pid] = write(pid, 4000).first;
  release();

  auto second = recover();
  ASSERT_TRUE(second.ok()) << second.error().debug();
  ASSERT_EQ(second->pt.size(), written.size());
  for (const auto& [pid, lsn] : written) {
    const auto* present = second->pt[pid].get_if<PageState::Present>();
    ASSERT_NE(present, nullptr) << pid;
    EXPECT_EQ(present->base.lsn, lsn) << pid;
  }
  EXPECT_GT(*second->stable_lsn, S);
  EXPECT_EQ(snapshot_names(fs_), std::set<std::string>{snapshot_file_name(second->stable_lsn)});

  // A reopen without writes replays nothing new and writes no file.
  start(*second);
  release();
  auto third = recover();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, *second);
  EXPECT_EQ(snapshot_names(fs_), std::set<std::string>{snapshot_file_name(second->stable_lsn)});
}

TEST_F(SnapshotAdvance, AnEmptyLogGivesTheDefaultSnapshotAndNoFile) {
  testing::LogCapture capture;
  auto r = recover();
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(*r, Snapshot{});
  EXPECT_TRUE(snapshot_names(fs_).empty());
  EXPECT_EQ(capture.count_starting_with("DEBUG vorl::pagecache::snapshot: no previous snapshot found"), 1);
  EXPECT_EQ(capture.count_starting_with("TRACE vorl::pagecache::snapshot: db is empty, returning default snapshot"), 1);
}

// Where the log ends inside its segment decides where it continues.
TEST_F(SnapshotAdvance, TheEndOfTheLogInItsSegmentDecidesTheRestartPoint) {
  struct Case {
    const char* name;
    Lsn end_offset;  // where the last message ends in segment 0
    bool active;
  };
  const Case cases[] = {
      {"room_for_more", 1000, true},
      {"exactly_32_bytes_left", S - 32, false},
      {"33_bytes_left", S - 33, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::FaultFs fs;
    config_ = testing::open_config(fs, kSeg);
    auto log = testing::start_log(config_, fs, Snapshot{});
    ASSERT_TRUE(log.ok());
    log_ = std::move(*log);
    // Two messages: the second sized so that it ends exactly at end_offset.
    const auto [lsn0, len0] = write(0, 200);
    const Lsn left = c.end_offset - (lsn0 + static_cast<Lsn>(len0));
    std::size_t body = static_cast<std::size_t>(left) - 4;
    for (; body > 0; --body) {
      MessageHeader h;
      h.kind = MessageKind::InlineNode;
      h.len = body;
      h.segment_number = SegmentNumber{0};
      h.pid = 1;
      if (header_serialized_size(h) + body == static_cast<std::size_t>(left)) break;
    }
    const auto [lsn1, len1] = write(1, body);
    ASSERT_EQ(lsn1 + static_cast<Lsn>(len1), c.end_offset);
    ASSERT_TRUE(log_->flush().ok());
    log_.reset();
    // Stale bytes past the end, as an out-of-order buffer write leaves them.
    if (c.active) {
      Bytes junk(16, 0xAB);
      ASSERT_TRUE(config_.file->write_all_at(junk, c.end_offset + 8).ok());
    }

    auto r = recover_on(config_, fs);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    if (c.active) {
      EXPECT_EQ(r->stable_lsn, c.end_offset);
      EXPECT_EQ(r->active_segment, LogOffset{0});
      // Everything after the end is zero now, the segment's last byte included.
      Bytes tail(static_cast<std::size_t>(S - c.end_offset));
      ASSERT_TRUE(config_.file->read_exact_at(tail, c.end_offset).ok());
      EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0; }));
    } else {
      EXPECT_EQ(r->stable_lsn, S);
      EXPECT_FALSE(r->active_segment.has_value());
    }
    // The log restarts there and keeps both old messages.
    start(*r);
    const Lsn next = write(2, 10).first;
    EXPECT_EQ(next, c.active ? c.end_offset : S + static_cast<Lsn>(SEG_HEADER_LEN));
    release();
    auto again = recover_on(config_, fs);
    ASSERT_TRUE(again.ok()) << again.error().debug();
    ASSERT_EQ(again->pt.size(), 3u);
    EXPECT_EQ(again->pt[1].get_if<PageState::Present>()->base.lsn, lsn1);
    EXPECT_EQ(again->pt[2].get_if<PageState::Present>()->base.lsn, next);
  }
}

// The tail scan reads past a batch whose end lies beyond the log (nothing above it is
// missing), the replay stops before it: the clearing that began where the scan ended is not
// enough, and the segment is cleared from the batch on.
TEST_F(SnapshotAdvance, AReplayStoppedByATornBatchClearsFromTheBatchOn) {
  Bytes seg(kSeg, 0);
  const auto header = segment_header_serialize(0, -1);
  std::copy(header.begin(), header.end(), seg.begin());
  std::size_t at = SEG_HEADER_LEN;
  auto put = [&](MessageKind kind, PageId pid, const Bytes& body) {
    const std::size_t len = message_serialized_size(kind, SegmentNumber{0}, pid, body.size());
    ByteWriter w(std::span<std::uint8_t>(seg).subspan(at, len));
    message_serialize(kind, SegmentNumber{0}, pid, body, w);
    at += len;
  };
  put(MessageKind::InlineNode, 0, testing::body_for(0, 100));
  const Lsn batch = static_cast<Lsn>(at);
  Bytes batch_end(8, 0);
  batch_end[5] = 1;  // lsn 2^40
  put(MessageKind::BatchManifest, BATCH_MANIFEST_PID, batch_end);
  put(MessageKind::InlineNode, 1, testing::body_for(1, 100));
  ASSERT_TRUE(config_.file->write_all_at(seg, 0).ok());
  ASSERT_TRUE(config_.file->sync_data().ok());

  auto r = recover();
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(r->stable_lsn, batch);
  EXPECT_EQ(r->active_segment, LogOffset{0});
  EXPECT_EQ(r->pt.size(), 1u);
  fs_.crash();
  config_ = testing::open_config(fs_, kSeg);
  const Bytes rest = testing::read_segment_bytes(config_, 0);
  ASSERT_EQ(rest.size(), kSeg);
  EXPECT_TRUE(std::all_of(rest.begin() + batch, rest.end(), [](std::uint8_t b) { return b == 0; }));
}

// Links, frees and dangling links as the replay applies them.
TEST_F(SnapshotAdvance, ReplayAppliesLinksFreesAndSkipsDanglingLinks) {
  start(Snapshot{});
  const Lsn base0 = write(0, 40).first;
  const Lsn link0 = write(0, 10, MessageKind::InlineLink).first;
  write(5, 10, MessageKind::InlineLink);  // dangling: page 5 never had a base
  const Lsn base1 = write(1, 40).first;
  const Lsn free1 = write(1, 0, MessageKind::Free).first;
  release();

  auto r = recover();
  ASSERT_TRUE(r.ok()) << r.error().debug();
  ASSERT_EQ(r->pt.size(), 2u) << "the table lengthened only for the dangling link shrinks again";
  const auto* p0 = r->pt[0].get_if<PageState::Present>();
  ASSERT_NE(p0, nullptr);
  EXPECT_EQ(p0->base.lsn, base0);
  ASSERT_EQ(p0->frags.size(), 1u);
  EXPECT_EQ(p0->frags[0].lsn, link0);
  const auto* f1 = r->pt[1].get_if<PageState::Free>();
  ASSERT_NE(f1, nullptr);
  EXPECT_EQ(f1->lsn, free1);
  EXPECT_GT(free1, base1);
}

// A page id never logged below a higher one (an allocation that failed after taking its
// id) cannot be written into a snapshot: the open fails cleanly instead of crashing.
TEST_F(SnapshotAdvance, AHoleInThePageIdsIsCorruptionNotACrash) {
  start(Snapshot{});
  write(0, 40);
  write(3, 40);
  release();
  auto r = recover();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_corruption(r.error())) << r.error().debug();
  EXPECT_TRUE(snapshot_names(fs_).empty());
}

// A segment planted beyond a gap lies past the end of the log: it is zeroed, and blob
// files no replayed message points to are removed. When the planted header claims that
// more was durable than the log holds, the open fails instead and nothing is zeroed.
TEST_F(SnapshotAdvance, SegmentsPastATearAreZeroedUnlessTheyProveDataLost) {
  start(Snapshot{});
  for (PageId pid = 0; pid < 40; ++pid) write(pid, 4000);  // about three segments
  release();
  const Bytes image = fs_.read_file(kDbDir / "db").value();
  ASSERT_LT(image.size(), 3 * kSeg);

  for (const Lsn claimed_durable : {Lsn{0}, 4 * S}) {
    SCOPED_TRACE(claimed_durable);
    put_file(fs_, kDbDir / "db", image);
    config_ = testing::open_config(fs_, kSeg);
    auto planted = segment_header_serialize(5 * S, claimed_durable);
    ASSERT_TRUE(config_.file->write_all_at(planted, 3 * kSeg).ok());
    const auto blobs = kDbDir / "blobs";
    for (const char* name : {"900000", "123456789", "notes"}) put_file(fs_, blobs / name, Bytes{1, 2, 3});

    testing::LogCapture capture;
    auto r = recover();
    Bytes seg3(SEG_HEADER_LEN);
    ASSERT_TRUE(config_.file->read_exact_at(seg3, 3 * kSeg).ok());
    if (claimed_durable == 0) {
      ASSERT_TRUE(r.ok()) << r.error().debug();
      EXPECT_EQ(r->pt.size(), 40u);
      EXPECT_TRUE(std::all_of(seg3.begin(), seg3.end(), [](std::uint8_t b) { return b == 0; }));
      EXPECT_EQ(fs_.list_dir(blobs).value(), std::vector<std::string>{"notes"});
      EXPECT_EQ(capture.count_starting_with(
                    "WARN vorl::pagecache::blob_io: blobs directory contains unparsable path (notes): invalid digit"),
                1);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(is_corruption(r.error())) << r.error().debug();
      EXPECT_EQ(seg3, Bytes(planted.begin(), planted.end()));
    }
    for (const auto& name : snapshot_names(fs_)) ASSERT_TRUE(fs_.remove_file(kDbDir / name).ok());
  }
}

TEST(GcBlobs, RemovesEveryBlobAtOrAboveTheStableLsn) {
  io::FaultFs fs;
  RunningConfig config = testing::open_config(fs, kSeg);
  const auto blobs = kDbDir / "blobs";
  for (const char* name : {"5", "6", "7", "+8", "-1", "abc", "99999999999999999999"}) {
    put_file(fs, blobs / name, Bytes{0});
  }
  testing::LogCapture capture;
  ASSERT_TRUE(gc_blobs(config, 6, fs).ok());
  auto left = fs.list_dir(blobs).value();
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
            (std::set<std::string>{"5", "-1", "abc", "99999999999999999999"}));
  EXPECT_EQ(capture.count_starting_with("WARN vorl::pagecache::blob_io: removing 3 blobs that have a higher lsn"), 1);
  EXPECT_EQ(capture.count_starting_with(
                "WARN vorl::pagecache::blob_io: blobs directory contains unparsable path (99999999999999999999): "
                "number too large to fit in target type"),
            1);

  // The first failed removal ends the step with Io.
  fs.fail_next(io::FaultFs::Op::Remove);
  auto failed = gc_blobs(config, 0, fs);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is<DbError::Io>());
}

class SnapshotFileWrite : public ::testing::Test {
 protected:
  void SetUp() override { config_ = testing::open_config(fs_, kSeg); }

  static Snapshot snapshot_at(Lsn lsn, std::size_t pages) {
    Snapshot s;
    s.stable_lsn = lsn;
    for (std::size_t i = 0; i < pages; ++i) {
      s.pt.push_back(PageState::present(VersionLocation{static_cast<Lsn>(20 + i), DiskPtr::inline_at(20 + i), 9}));
    }
    return s;
  }

  io::FaultFs fs_;
  RunningConfig config_;
};

// The newest file decides; unfinished ".generating" files are never chosen and are
// cleaned up by the next write, which also truncates a longer leftover of its own name.
TEST_F(SnapshotFileWrite, UnfinishedFilesAreSkippedTruncatedAndCleanedUp) {
  const Snapshot older = snapshot_at(0x100, 3);
  ASSERT_TRUE(write_snapshot(config_, older, fs_).ok());
  // A kill during a later write left garbage under a higher name.
  put_file(fs_, kDbDir / (snapshot_file_name(0x900) + ".generating"), Bytes(7, 0xEE));
  auto read = read_snapshot(config_, fs_);
  ASSERT_TRUE(read.ok()) << read.error().debug();
  EXPECT_EQ(read->value(), older);

  // A longer leftover under the very name about to be written.
  const Snapshot newer = snapshot_at(0x200, 1);
  put_file(fs_, kDbDir / (snapshot_file_name(0x200) + ".generating"), Bytes(10'000, 0xEE));
  put_file(fs_, kDbDir / "snap.0000000000000300.in___motion", Bytes{1});
  ASSERT_TRUE(write_snapshot(config_, newer, fs_).ok());
  EXPECT_EQ(snapshot_names(fs_),
            (std::set<std::string>{snapshot_file_name(0x200), "snap.0000000000000300.in___motion"}));
  EXPECT_EQ(fs_.read_file(kDbDir / snapshot_file_name(0x200)).value(), snapshot_file_encode(newer));
  EXPECT_EQ(read_snapshot(config_, fs_)->value(), newer);
}

TEST_F(SnapshotFileWrite, ADamagedNewestFileFailsWithoutFallingBack) {
  ASSERT_TRUE(write_snapshot(config_, snapshot_at(0x10, 2), fs_).ok());
  Bytes newest = snapshot_file_encode(snapshot_at(0x20, 2));
  newest[9] ^= 0x01;
  put_file(fs_, kDbDir / snapshot_file_name(0x20), newest);
  put_file(fs_, kDbDir / snapshot_file_name(0x10), snapshot_file_encode(snapshot_at(0x10, 2)));
  for (const Bytes& bad : {newest, Bytes(12, 0)}) {
    put_file(fs_, kDbDir / snapshot_file_name(0x20), bad);
    auto r = read_snapshot(config_, fs_);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_corruption(r.error())) << r.error().debug();
  }
}

// A power loss at any step of a snapshot write leaves a readable newest snapshot: the old
// one or the new one, never none and never a damaged one.
TEST_F(SnapshotFileWrite, APowerLossAtAnyStepKeepsTheOldOrTheNewSnapshot) {
  const Snapshot old_snap = snapshot_at(0x100, 50);
  const Snapshot new_snap = snapshot_at(0x200, 80);
  std::uint64_t steps = 0;
  {
    io::FaultFs probe;
    RunningConfig config = testing::open_config(probe, kSeg);
    ASSERT_TRUE(write_snapshot(config, old_snap, probe).ok());
    const std::uint64_t before = probe.op_count();
    ASSERT_TRUE(write_snapshot(config, new_snap, probe).ok());
    steps = probe.op_count() - before;
  }
  ASSERT_GT(steps, 4u);
  for (auto tear : {io::FaultFs::Tear::None, io::FaultFs::Tear::LastWrite}) {
    for (std::uint64_t step = 0; step <= steps; ++step) {
      SCOPED_TRACE(step);
      io::FaultFs fs;
      RunningConfig config = testing::open_config(fs, kSeg);
      ASSERT_TRUE(write_snapshot(config, old_snap, fs).ok());
      fs.fail_after(step);
      ignore_result(write_snapshot(config, new_snap, fs));
      fs.crash(tear);
      auto r = read_snapshot(config, fs);
      ASSERT_TRUE(r.ok()) << r.error().debug();
      ASSERT_TRUE(r->has_value());
      EXPECT_TRUE(**r == old_snap || **r == new_snap);
      if (step == steps) {
        EXPECT_EQ(**r, new_snap);
      }
    }
  }
}

}  // namespace
}  // namespace vorl
