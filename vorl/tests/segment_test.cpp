// Segment accounting: states, cleaning thresholds, freeing, truncation, the start-up
// rebuild, and segment churn under a model page cache.
#include "pagecache/segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "log_test_support.h"
#include "pagecache/blob_io.h"
#include "vorl/fatal.h"
#include "testing/fault_fs.h"
#include "base/threadpool.h"

namespace vorl {
namespace {

constexpr std::uint64_t S = 4096;
constexpr Lsn SL = static_cast<Lsn>(S);

CacheInfo ci(Lsn lsn, LogOffset offset, std::uint64_t size) { return CacheInfo{0, lsn, DiskPtr::inline_at(offset), size}; }
VersionLocation at(Lsn lsn, LogOffset offset, std::uint64_t size) {
  return VersionLocation{lsn, DiskPtr::inline_at(offset), size};
}

class SegmentTest : public ::testing::Test {
 protected:
  // An accountant over a log file of `file_len` bytes (filled with 0xAB) and `snapshot`.
  SegmentAccountant start(std::uint64_t file_len, const Snapshot& snapshot = {}) {
    config_ = testing::open_config(fs_, S);
    std::vector<std::uint8_t> junk(file_len, 0xAB);
    EXPECT_TRUE(config_.file->write_all_at(junk, 0).ok());
    EXPECT_TRUE(config_.file->sync_data().ok());
    auto sa = SegmentAccountant::start(config_, snapshot, cleaner_, fs_);
    EXPECT_TRUE(sa.ok()) << sa.error().debug();
    return std::move(sa).value();
  }

  io::FaultFs fs_;
  RunningConfig config_;
  std::shared_ptr<SegmentCleaner> cleaner_ = std::make_shared<SegmentCleaner>();
};

TEST_F(SegmentTest, NextUsesTheLowestFreeOffsetElseGrowsTheFile) {
  SegmentAccountant fresh = start(0);
  EXPECT_EQ(fresh.next(0).value(), 0u);
  EXPECT_TRUE(fresh.segments()[0].is_active());
  EXPECT_EQ(fresh.tip(), S);
  EXPECT_THROW(ignore_result(fresh.next(5)), Fatal);  // "unaligned Lsn provided to next!"

  Snapshot snapshot;
  snapshot.pt = {PageState::present(at(20, 20, 50)), PageState::present(at(2 * SL + 20, 2 * S + 20, 50)),
                 PageState::present(at(4 * SL + 20, 4 * S + 20, 50))};
  SegmentAccountant sa = start(5 * S, snapshot);
  EXPECT_EQ(sa.free_list(), (std::set<LogOffset>{S, 3 * S}));
  EXPECT_EQ(sa.tip(), 5 * S);
  EXPECT_EQ(sa.next(5 * SL).value(), S);
  EXPECT_EQ(sa.free_list(), (std::set<LogOffset>{3 * S}));
  EXPECT_EQ(sa.ordering().at(5 * SL), S);
}

// The cut is durable at once; the zeros become durable with the log's next sync of the file
// (recovery reads no free segment before that, see free_unused_segments).
TEST(SegmentStart, FreesUnusedSegmentsCutsTheTailAndZeroesTheRest) {
  for (const bool synced : {false, true}) {
    SCOPED_TRACE(synced ? "after the next sync" : "before any sync");
    io::FaultFs fs;
    RunningConfig config = testing::open_config(fs, S);
    const std::vector<std::uint8_t> junk(5 * S + 100, 0xAB);
    ASSERT_TRUE(config.file->write_all_at(junk, 0).ok());
    ASSERT_TRUE(config.file->sync_data().ok());
    auto sa = SegmentAccountant::start(config, Snapshot{}, std::make_shared<SegmentCleaner>(), fs);
    ASSERT_TRUE(sa.ok()) << sa.error().debug();
    EXPECT_EQ(sa->tip(), S);
    EXPECT_EQ(sa->free_list(), (std::set<LogOffset>{0}));
    EXPECT_EQ(sa->pending_truncations(), 0u);
    // The zero fill never grows the file back past the cut.
    EXPECT_EQ(config.file->len().value(), S);
    EXPECT_EQ(testing::read_segment_bytes(config, 0), std::vector<std::uint8_t>(S, 0));
    if (synced) {
      ASSERT_TRUE(config.file->sync_data().ok());
    }
    fs.crash();
    auto reopened = testing::open_config(fs, S);
    EXPECT_EQ(reopened.file->len().value(), S);
    EXPECT_EQ(testing::read_segment_bytes(reopened, 0), std::vector<std::uint8_t>(S, synced ? 0 : 0xAB));
  }
}

// A snapshot that places a version in a segment past the end of the log file does not
// describe this log: the start fails instead of growing the segment list over it.
TEST_F(SegmentTest, AVersionBeyondTheEndOfTheFileIsCorruption) {
  config_ = testing::open_config(fs_, S);
  std::vector<std::uint8_t> one_segment(S, 0);
  ASSERT_TRUE(config_.file->write_all_at(one_segment, 0).ok());
  struct Case {
    const char* name;
    PageState state;
  };
  const Case cases[] = {
      {"base", PageState::present(at(5 * SL + 20, 5 * S + 20, 50))},
      {"fragment", PageState::present(at(20, 20, 50), {at(5 * SL + 40, 5 * S + 40, 10)})},
      {"free", PageState::free(5 * SL + 20, DiskPtr::inline_at(5 * S + 20))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot snapshot;
    snapshot.pt = {PageState::present(at(20, 20, 50)), c.state};
    auto sa = SegmentAccountant::start(config_, snapshot, cleaner_, fs_);
    ASSERT_FALSE(sa.ok());
    EXPECT_TRUE(sa.error().is<DbError::Corruption>()) << sa.error().debug();
  }
}

TEST_F(SegmentTest, ReplacementsDrainAndFreeSegmentsOnceTheirReplacementsAreStable) {
  SegmentAccountant sa = start(0);
  ASSERT_EQ(sa.next(0).value(), 0u);
  sa.mark_link(10, ci(20, 20, 100));
  ASSERT_EQ(sa.next(SL).value(), S);
  ASSERT_TRUE(sa.mark_replace(10, SL + 20, {ci(20, 20, 100)}, ci(SL + 20, S + 20, 100)).ok());
  EXPECT_EQ(sa.segments()[0].deferred_replaced_pids.to_set(), (std::set<PageId>{10}));
  ASSERT_EQ(sa.next(2 * SL).value(), 2 * S);

  ASSERT_TRUE(sa.stabilize(SL - 1).ok());  // within the first segment: nothing
  EXPECT_TRUE(sa.segments()[0].is_active());

  // Deactivates lsns 0 and S: segment 0 holds nothing live and waits for segment 1, which
  // holds its replacement, to become Inactive; then it is freed.
  ASSERT_TRUE(sa.stabilize(2 * SL + 5).ok());
  EXPECT_TRUE(sa.segments()[0].is_free());
  EXPECT_EQ(sa.free_list(), (std::set<LogOffset>{0}));
  EXPECT_FALSE(sa.ordering().contains(0));
  // Segment 1 is 2 % live: handed to the cleaner.
  EXPECT_TRUE(sa.segments()[1].is_draining());
  EXPECT_EQ(cleaner_->entries(), (std::map<LogOffset, std::set<PageId>>{{S, {10}}}));
  EXPECT_EQ(cleaner_->pop(), (std::optional<std::pair<PageId, LogOffset>>{{10, S}}));
}

TEST_F(SegmentTest, CleaningThresholdIsAHalfLiveShare) {
  Snapshot snapshot;
  snapshot.pt = {PageState::present(at(20, 20, S / 2)),           // 50 %: drained
                 PageState::present(at(SL + 20, S + 20, 2089)),   // 51 %: stays
                 PageState::present(at(2 * SL + 20, 2 * S + 20, 10))};
  SegmentAccountant sa = start(3 * S, snapshot);
  ASSERT_TRUE(sa.stabilize(2 * SL).ok());  // deactivates lsns 0 and S
  EXPECT_TRUE(sa.segments()[0].is_draining());
  EXPECT_TRUE(sa.segments()[1].is_inactive());
  EXPECT_EQ(cleaner_->entries(), (std::map<LogOffset, std::set<PageId>>{{0, {0}}}));
}

TEST_F(SegmentTest, AnEmptyInactiveSegmentIsDrainedAndFreedAtOnce) {
  Snapshot snapshot;
  snapshot.stable_lsn = 100;
  snapshot.active_segment = 0;
  snapshot.pt = {PageState::present(at(SL + 20, S + 20, 3000)), PageState::present(at(2 * SL + 20, 2 * S + 20, 3000))};
  SegmentAccountant sa = start(3 * S, snapshot);
  ASSERT_TRUE(sa.segments()[0].is_active());
  ASSERT_TRUE(sa.stabilize(3 * SL).ok());
  EXPECT_TRUE(sa.segments()[0].is_free());
  EXPECT_EQ(sa.free_list(), (std::set<LogOffset>{0}));
}

TEST_F(SegmentTest, AReplacementInTheSameSegmentTakesBytesButNotThePage) {
  SegmentAccountant sa = start(0);
  ASSERT_EQ(sa.next(0).value(), 0u);
  sa.mark_link(7, ci(20, 20, 100));
  ASSERT_TRUE(sa.mark_replace(7, 200, {ci(20, 20, 100)}, ci(200, 200, 50)).ok());
  ASSERT_EQ(sa.next(SL).value(), S);
  ASSERT_EQ(sa.next(2 * SL).value(), 2 * S);
  ASSERT_TRUE(sa.stabilize(2 * SL).ok());
  const Segment& seg = sa.segments()[0];
  // 50 bytes of 4096 live: drained, with its page still counted.
  ASSERT_TRUE(seg.is_draining());
  EXPECT_EQ(seg.max_pids, 1u);
  EXPECT_EQ(seg.replaced_pids, 0u);
}

TEST_F(SegmentTest, SupersededBlobsGoWhenTheReplacingSegmentIsDeactivated) {
  SegmentAccountant sa = start(0);
  ASSERT_TRUE(write_blob(fs_, testing::kDbDir, 77, MessageKind::BlobNode, std::vector<std::uint8_t>{1}).ok());
  ASSERT_TRUE(write_blob(fs_, testing::kDbDir, 88, MessageKind::BlobNode, std::vector<std::uint8_t>{1}).ok());
  ASSERT_EQ(sa.next(0).value(), 0u);
  CacheInfo blob77{0, 20, DiskPtr::blob_at(20, 77), 16};
  CacheInfo blob88{0, 40, DiskPtr::blob_at(40, 88), 16};
  sa.mark_link(1, blob77);
  sa.mark_link(1, ci(30, 30, 10));
  sa.mark_link(2, blob88);
  ASSERT_EQ(sa.next(SL).value(), S);
  // Page 1 replaced by a whole new version: its blob goes once segment 1 is Inactive.
  ASSERT_TRUE(sa.mark_replace(1, SL + 20, {blob77, ci(30, 30, 10)}, ci(SL + 20, S + 20, 10)).ok());
  // Page 2's only version is a blob whose pointer moves: the file stays.
  ASSERT_TRUE(sa.mark_replace(2, SL + 40, {blob88}, CacheInfo{0, SL + 40, DiskPtr::blob_at(S + 40, 88), 16}).ok());
  EXPECT_TRUE(fs_.exists(testing::kDbDir / "blobs" / "77").value());
  ASSERT_EQ(sa.next(2 * SL).value(), 2 * S);
  ASSERT_EQ(sa.next(3 * SL).value(), 3 * S);
  ASSERT_TRUE(sa.stabilize(3 * SL).ok());
  EXPECT_FALSE(sa.segments()[1].is_active());
  EXPECT_FALSE(fs_.exists(testing::kDbDir / "blobs" / "77").value());
  EXPECT_TRUE(fs_.exists(testing::kDbDir / "blobs" / "88").value());
}

TEST_F(SegmentTest, SpaceRuleDrainsTheHighestInactiveSegmentWhenHalfTheSegmentsAreFree) {
  // Segments 0..6 free, 7..13 live at 90 %.
  Snapshot snapshot;
  for (std::uint64_t i = 7; i < 14; ++i) {
    snapshot.pt.push_back(PageState::present(at(static_cast<Lsn>(i * S) + 20, i * S + 20, S * 9 / 10)));
  }
  SegmentAccountant sa = start(14 * S, snapshot);
  ASSERT_EQ(sa.free_list().size(), 7u);
  ASSERT_TRUE(sa.stabilize(12 * SL).ok());  // five Inactive
  EXPECT_TRUE(cleaner_->entries().empty());
  ASSERT_TRUE(sa.stabilize(13 * SL).ok());  // six Inactive, seven Free
  EXPECT_EQ(cleaner_->entries().size(), 1u);
  EXPECT_TRUE(cleaner_->entries().contains(12 * S));
  EXPECT_TRUE(sa.segments()[12].is_draining());
}

// Draining a full segment whose pages cannot move down frees no space; each such drain
// writes a segment, whose deactivation drained the next one, so an idle database was
// rewritten without end.
TEST_F(SegmentTest, SpaceRuleDrainsNothingThatCannotMoveDown) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> live;  // segments holding one page at 90 %
    std::uint64_t file_segments;
    Lsn stable;
  };
  const Case cases[] = {
      // 0 free, 1..7 Inactive; 8..19 were cut off the file at start but stay in the table.
      {"segments past the tip", {1, 2, 3, 4, 5, 6, 7}, 20, 8 * SL},
      // 0..5 Inactive, 6..12 free, 13 still Active: the only holes lie above.
      {"holes above every Inactive segment", {0, 1, 2, 3, 4, 5, 13}, 14, 13 * SL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cleaner_ = std::make_shared<SegmentCleaner>();
    Snapshot snapshot;
    for (std::uint64_t i : c.live) {
      snapshot.pt.push_back(PageState::present(at(static_cast<Lsn>(i * S) + 20, i * S + 20, S * 9 / 10)));
    }
    SegmentAccountant sa = start(c.file_segments * S, snapshot);
    ASSERT_TRUE(sa.stabilize(c.stable).ok());
    EXPECT_TRUE(cleaner_->entries().empty());
    for (const Segment& seg : sa.segments()) EXPECT_FALSE(seg.is_draining());
  }
}

TEST(SegmentCleaner, PopTakesTheLowestOffsetAndStopsAtAnEmptyEntry) {
  SegmentCleaner cleaner;
  EXPECT_EQ(cleaner.pop(), std::nullopt);
  cleaner.add_pids(2 * S, {9});
  cleaner.add_pids(S, {5, 3});
  EXPECT_THROW(cleaner.add_pids(S, {1}), Fatal);
  EXPECT_EQ(cleaner.pop(), (std::optional<std::pair<PageId, LogOffset>>{{3, S}}));
  EXPECT_EQ(cleaner.pop(), (std::optional<std::pair<PageId, LogOffset>>{{5, S}}));
  EXPECT_EQ(cleaner.pop(), std::nullopt);  // the empty entry goes, 2S is not examined
  EXPECT_EQ(cleaner.pop(), (std::optional<std::pair<PageId, LogOffset>>{{9, 2 * S}}));
}

TEST(SegmentCleaner, PopTellsTheIdsItsEntryHandsOutNext) {
  SegmentCleaner cleaner;
  cleaner.add_pids(S, {4, 0, 7, 2});
  cleaner.add_pids(2 * S, {1});
  PageId ahead[3] = {9, 9, 9};
  using Popped = std::optional<std::pair<PageId, LogOffset>>;
  // The pop after the last id takes out the emptied entry and tells nothing of the next.
  const std::vector<std::pair<Popped, std::array<PageId, 3>>> expected = {
      {Popped{{0, S}}, {2, 4, 7}}, {Popped{{2, S}}, {4, 7, 0}}, {Popped{{4, S}}, {7, 0, 0}},
      {Popped{{7, S}}, {0, 0, 0}}, {std::nullopt, {0, 0, 0}},   {Popped{{1, 2 * S}}, {0, 0, 0}},
  };
  for (const auto& [popped, next] : expected) {
    EXPECT_EQ(cleaner.pop(ahead), popped);
    EXPECT_EQ(std::to_array(ahead), next);
  }
}

TEST(SegmentCleaner, AnEntryHandsOutEachIdOnceInAscendingOrder) {
  SegmentCleaner cleaner;
  cleaner.add_pids(S, {8, 2, 8, 5, 2, ~PageId{0}});
  EXPECT_EQ(cleaner.entries(), (std::map<LogOffset, std::set<PageId>>{{S, {2, 5, 8, ~PageId{0}}}}));
  std::vector<PageId> popped;
  while (auto next = cleaner.pop()) popped.push_back(next->first);
  EXPECT_EQ(popped, (std::vector<PageId>{2, 5, 8, ~PageId{0}}));
  EXPECT_FALSE(cleaner.has_entries());  // the emptied entry went with the last pop
  // What is left of a partly taken entry, and nothing more, is what entries() shows.
  cleaner.add_pids(2 * S, {4, 6});
  ASSERT_TRUE(cleaner.pop().has_value());
  EXPECT_EQ(cleaner.entries(), (std::map<LogOffset, std::set<PageId>>{{2 * S, {6}}}));
}

TEST(DeferredOps, TakeReturnsEveryPushOnceNewestFirst) {
  DeferredOps ops;
  for (PageId pid = 0; pid < 3; ++pid) ops.push(AccountingOp{AccountingOp::Kind::Link, pid, 0, {}, ci(0, 0, 0)});
  auto taken = ops.take();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].pid, 2u);
  EXPECT_EQ(taken[2].pid, 0u);
  EXPECT_TRUE(ops.take().empty());
}

// Nodes are reused: an operation must carry nothing of the one its node held before.
TEST(DeferredOps, ReusedNodesCarryOnlyTheirOwnOperation) {
  DeferredOps ops;
  ops.push_replace(1, 4 * SL, std::vector<CacheInfo>{ci(20, 20, 9), ci(SL + 20, S + 20, 7)},
                   ci(4 * SL, 4 * S + 20, 11));
  ops.push_replace(2, 5 * SL, std::vector<CacheInfo>{ci(30, 30, 5)}, ci(5 * SL, 5 * S + 20, 13));
  ASSERT_EQ(ops.take().size(), 2u);
  ops.push_link(3, ci(6 * SL, 6 * S + 20, 17));
  ops.push_replace(4, 7 * SL, std::vector<CacheInfo>{ci(40, 40, 3)}, ci(7 * SL, 7 * S + 20, 19));
  std::vector<AccountingOp> taken = ops.take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].kind, AccountingOp::Kind::Replace);
  EXPECT_EQ(taken[0].pid, 4u);
  EXPECT_EQ(taken[0].lsn, 7 * SL);
  EXPECT_EQ(taken[0].old_cache_infos, (std::vector<CacheInfo>{ci(40, 40, 3)}));
  EXPECT_EQ(taken[0].new_cache_info, ci(7 * SL, 7 * S + 20, 19));
  EXPECT_EQ(taken[1].kind, AccountingOp::Kind::Link);
  EXPECT_EQ(taken[1].pid, 3u);
  EXPECT_EQ(taken[1].lsn, 0);
  EXPECT_TRUE(taken[1].old_cache_infos.empty());
  EXPECT_EQ(taken[1].new_cache_info, ci(6 * SL, 6 * S + 20, 17));
}

TEST(DeferredOps, AFailedApplicationEndsThePassAndDropsTheRest) {
  DeferredOps ops;
  for (PageId pid = 0; pid < 4; ++pid) ops.push_link(pid, ci(0, 0, 0));
  std::vector<PageId> applied;
  Result<void> pass = ops.apply_all([&](const AccountingOp& op) -> Result<void> {
    applied.push_back(op.pid);
    if (op.pid == 2) return DbError::unsupported("no");
    return {};
  });
  EXPECT_FALSE(pass.ok());
  EXPECT_EQ(applied, (std::vector<PageId>{3, 2}));
  EXPECT_TRUE(ops.take().empty());
}

// Takers recycle nodes that pushers on other threads reuse at once: every operation must
// arrive once, whole.
TEST(DeferredOpsConcurrency, ConcurrentPushesAndTakesLoseNothing) {
  DeferredOps ops;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<int> seen(kThreads * kEach, 0);
  std::atomic<int> damaged{0};
  auto check = [&](const AccountingOp& op) -> Result<void> {
    const Lsn v = static_cast<Lsn>(op.pid);
    const bool replace = op.pid % 2 == 1;
    const bool whole =
        op.kind == (replace ? AccountingOp::Kind::Replace : AccountingOp::Kind::Link) &&
        op.new_cache_info == ci(v, op.pid, 1) &&
        (replace ? op.lsn == v && op.old_cache_infos == std::vector<CacheInfo>{ci(v, op.pid, 2), ci(v, op.pid, 3)}
                 : op.lsn == 0 && op.old_cache_infos.empty());
    if (!whole) damaged.fetch_add(1);
    if (op.pid < seen.size()) ++seen[op.pid];
    return {};
  };
  std::atomic<bool> done{false};
  std::thread taker([&] {
    while (!done.load()) ignore_result(ops.apply_all(check));
  });
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const PageId pid = static_cast<PageId>(t * kEach + i);
        const Lsn v = static_cast<Lsn>(pid);
        if (pid % 2 == 1) {
          ops.push_replace(pid, v, std::vector<CacheInfo>{ci(v, pid, 2), ci(v, pid, 3)}, ci(v, pid, 1));
        } else {
          ops.push_link(pid, ci(v, pid, 1));
        }
      }
    });
  }
  for (auto& p : pushers) p.join();
  done = true;
  taker.join();
  ignore_result(ops.apply_all(check));
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kEach);
}

// ---- churn: a model page cache that keeps replacing pages and rewrites what the cleaner hands it

class SegmentChurnConcurrency : public ::testing::Test {
 protected:
  static constexpr PageId kPages = 40;

  struct Model {
    std::map<PageId, CacheInfo> current;
    std::map<PageId, std::vector<std::uint8_t>> bodies;
  };

  // Logs a new version of `pid` and accounts it.
  void write_version(Log& log, Model& model, PageId pid, std::vector<std::uint8_t> body) {
    testing::RawBody raw(body);
    epoch::Guard pinned = epoch::pin();
    auto reserved = log.reserve_message(MessageKind::InlineNode, pid, raw, false);
    ASSERT_TRUE(reserved.ok()) << reserved.error().debug();
    const std::uint64_t len = reserved->len();
    auto written = reserved->complete();
    ASSERT_TRUE(written.ok()) << written.error().debug();
    auto [lsn, ptr] = *written;
    CacheInfo info{0, lsn, ptr, len};
    auto& bufs = *log.iobufs();
    auto old = model.current.find(pid);
    if (old == model.current.end()) {
      bufs.accountant_mark_link(pid, info);
    } else {
      ASSERT_TRUE(bufs.accountant_mark_replace(pid, lsn, std::vector<CacheInfo>{old->second}, info).ok());
    }
    model.current.insert_or_assign(pid, info);
    model.bodies[pid] = std::move(body);
  }

  // The page cache's rewrite_page: relogs the page when its version lies in `segment`.
  void rewrite(Log& log, Model& model, PageId pid, LogOffset segment) {
    auto it = model.current.find(pid);
    if (it == model.current.end() || it->second.pointer.offset() / S * S != segment) return;
    ++rewrites_;
    write_version(log, model, pid, model.bodies[pid]);
  }

  void check_latest(const RunningConfig& config, const Model& model, testing::Recovered* out = nullptr) {
    auto recovered = testing::recover(config, fs_);
    ASSERT_TRUE(recovered.ok()) << recovered.error().debug();
    std::map<PageId, LogItem> latest;
    for (const LogItem& item : recovered->items) {
      auto [it, fresh] = latest.emplace(item.pid, item);
      if (!fresh && item.lsn > it->second.lsn) it->second = item;
    }
    for (const auto& [pid, info] : model.current) {
      ASSERT_TRUE(latest.contains(pid)) << pid;
      EXPECT_EQ(latest.at(pid).lsn, info.lsn) << pid;
      auto read = testing::read_back(config, fs_, info.pointer.offset(), info.lsn);
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read->body, model.bodies.at(pid));
    }
    if (out) *out = std::move(*recovered);
  }

  io::FaultFs fs_;
  int rewrites_ = 0;
};

TEST_F(SegmentChurnConcurrency, TheFileLevelsOffAsSegmentsAreCleanedFreedAndReused) {
  auto config = testing::open_config(fs_, S);
  auto cleaner = std::make_shared<SegmentCleaner>();
  auto started = testing::start_log(config, fs_, Snapshot{}, cleaner);
  ASSERT_TRUE(started.ok());
  std::unique_ptr<Log> log = std::move(*started);
  Model model;
  std::mt19937_64 rng(7);
  constexpr int kRounds = 4000;
  std::uint64_t written_bytes = 0, max_len_second_half = 0;
  for (int i = 0; i < kRounds; ++i) {
    PageId pid = rng() % kPages;
    std::size_t len = 100 + rng() % 300;
    written_bytes += len;
    write_version(*log, model, pid, testing::body_for(rng(), len));
    if (auto entry = cleaner->pop()) rewrite(*log, model, entry->first, entry->second);
    if (i % 25 == 0) {
      ASSERT_TRUE(log->flush().ok());
    }
    if (i >= kRounds / 2) max_len_second_half = std::max(max_len_second_half, config.file->len().value());
  }
  ASSERT_TRUE(log->flush().ok());
  EXPECT_GT(rewrites_, 0);
  // About 8 KiB live in 4 KiB segments, 1 MiB written: the file stays small.
  EXPECT_GT(written_bytes, 200 * S);
  EXPECT_LT(max_len_second_half, 40 * S);

  log.reset();
  testing::Recovered recovered;
  check_latest(config, model, &recovered);

  // Restart from a snapshot of the live versions: everything else is freed or cut off,
  // and the live versions survive it.
  Snapshot snapshot = recovered.snapshot;
  snapshot.pt.clear();
  for (PageId pid = 0; pid < kPages; ++pid) {
    const CacheInfo& info = model.current.at(pid);
    snapshot.pt.push_back(PageState::present(VersionLocation{info.lsn, info.pointer, info.log_size}));
  }
  auto restarted = testing::start_log(config, fs_, snapshot);
  ASSERT_TRUE(restarted.ok()) << restarted.error().debug();
  log = std::move(*restarted);
  for (int i = 0; i < 200; ++i) write_version(*log, model, rng() % kPages, testing::body_for(rng(), 200));
  log.reset();
  check_latest(config, model);
}

}  // namespace
}  // namespace vorl

namespace vorl {
namespace {

// A log file whose truncation dies with a broken invariant.
class DyingTruncationFile final : public io::File {
 public:
  Result<std::size_t> read_at(std::span<std::uint8_t>, std::uint64_t) override { return std::size_t{0}; }
  Result<void> write_all_at(std::span<const std::uint8_t>, std::uint64_t) override { return {}; }
  Result<void> sync_data() override { return {}; }
  Result<void> sync_all() override { return {}; }
  Result<void> set_len(std::uint64_t) override { fatal("disk vanished"); }
  Result<std::uint64_t> len() override { return std::uint64_t{4 * S}; }
  Result<void> try_lock_exclusive() override { return {}; }
};

// A truncation whose claimer died after claiming it ends its waiters in the fatal error
// instead of a wait that never returns (a waiter may hold the accountant lock).
TEST(SegmentTruncationConcurrency, AWaiterOfATruncationWhoseClaimerDiedFailsFatally) {
  RunningConfig config{Config{}, std::make_shared<DyingTruncationFile>()};
  config->segment_size = S;
  PendingTruncation truncation(config, S, std::make_shared<std::mutex>());
  std::string claimer_death;
  std::thread claimer([&] {
    try {
      truncation.run_if_unclaimed();
    } catch (const Fatal& f) {
      claimer_death = f.text();
    }
  });
  claimer.join();
  EXPECT_EQ(claimer_death, "disk vanished");
  std::string waiter_death;
  try {
    ignore_result(truncation.wait());
  } catch (const Fatal& f) {
    waiter_death = f.text();
  }
  EXPECT_EQ(waiter_death, "threadpool should not crash");
}

// Jobs that hold their workers until released. Released also when the test ends early, and
// only gone once every one has ended: a worker left waiting on them would never serve the
// tests that follow.
struct Blockers {
  void pass() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return released; });
  }
  std::vector<ResultCell<Done>> release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
    return std::exchange(cells, {});
  }
  ~Blockers() {
    for (auto& cell : release()) (void)std::move(cell).wait();
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::vector<ResultCell<Done>> cells;
};

// The holder of the accountant lock waits for a queued truncation while every worker is
// busy (in the engine: write jobs waiting for that very lock). It runs the truncation
// itself instead of waiting forever.
TEST(SegmentTruncationConcurrency, AWaiterRunsATruncationThatNoWorkerHasStarted) {
  io::FaultFs fs;
  auto config = testing::open_config(fs, S);
  std::vector<std::uint8_t> junk(3 * S, 0xAB);
  ASSERT_TRUE(config.file->write_all_at(junk, 0).ok());
  Snapshot snapshot;
  snapshot.pt = {PageState::present(at(20, 20, 3000))};
  auto cleaner = std::make_shared<SegmentCleaner>();
  auto started = SegmentAccountant::start(config, snapshot, cleaner, fs);
  ASSERT_TRUE(started.ok());
  SegmentAccountant sa = std::move(started).value();
  ASSERT_EQ(sa.tip(), 2 * S);
  ASSERT_EQ(sa.next(SL).value(), S);
  ASSERT_EQ(sa.next(2 * SL).value(), 2 * S);

  // Every worker of the process-wide pool must be able to take a blocker.
  ASSERT_FALSE(work_queue().pool_broken()) << "an earlier test broke the process-wide pool";
  Blockers blockers;
  for (int i = 0; i < 24; ++i) {
    auto cell = spawn_job([&] { blockers.pass(); });
    ASSERT_TRUE(cell.ok());
    blockers.cells.push_back(std::move(*cell));
  }
  // Segments S and 2S hold nothing: both are freed and 2S is cut off, behind the blockers.
  ASSERT_TRUE(sa.stabilize(4 * SL).ok());
  EXPECT_EQ(sa.tip(), 2 * S);
  EXPECT_EQ(sa.pending_truncations(), 1u);
  EXPECT_EQ(sa.next(3 * SL).value(), S);
  EXPECT_EQ(sa.next(4 * SL).value(), 2 * S);  // waits for the cut to 2S: runs it here
  EXPECT_EQ(sa.pending_truncations(), 0u);
  for (auto& cell : blockers.release()) EXPECT_TRUE(std::move(cell).wait().has_value());
}

}  // namespace
}  // namespace vorl
