// Log buffers: claims, seals, segment geometry, the stable lsn and sticky write failures.
#include "pagecache/iobuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>

#include "fatal_text.h"
#include "log_test_support.h"
#include "pagecache/blob_io.h"
#include "vorl/fatal.h"
#include "vorl/log.h"
#include "testing/fault_fs.h"

namespace vorl {
namespace {

using testing::body_for;
using testing::read_back;
using testing::write_raw;

constexpr std::uint64_t kSeg = 4096;

// Bytes a raw message of `body` bytes for page 2 takes in segment 0 or 1.
std::size_t slot_len(std::size_t body) { return 5 + varint_size(body) + 1 + 1 + body; }

// The body length whose message takes exactly `slot` bytes (page 2, segment below 241).
std::size_t body_for_slot(std::size_t slot) {
  for (std::size_t b = 0; b <= slot; ++b) {
    if (slot_len(b) == slot) return b;
  }
  ADD_FAILURE() << "no body fills a slot of " << slot;
  return 0;
}

class LogTest : public testing::FreshLog {
 protected:
  void open(std::uint64_t segment_size = kSeg) { FreshLog::open(segment_size); }
  void SetUp() override { open(); }
  IoBufs& bufs() { return *log_->iobufs(); }
  std::uint64_t header() { return bufs().current()->header.load(); }
};

TEST_F(LogTest, FreshLogBeginsWithItsSegmentHeaderAndFlushesWhatWasReserved) {
  auto buf = bufs().current();
  EXPECT_EQ(buf->lid, 0u);
  EXPECT_EQ(buf->lsn, 0);
  EXPECT_EQ(header_word::offset(header()), SEG_HEADER_LEN);
  EXPECT_EQ(bufs().stable_lsn(), -1);
  EXPECT_EQ(log_->flush().value(), 0u);

  auto written = write_raw(*log_, 2, body_for(1, 100));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->first, 20);
  EXPECT_EQ(written->second, DiskPtr::inline_at(20));
  auto flushed = log_->flush();
  ASSERT_TRUE(flushed.ok());
  EXPECT_EQ(*flushed, 20 + slot_len(100));
  EXPECT_EQ(bufs().stable_lsn(), bufs().reserved_lsn());
  EXPECT_EQ(log_->flush().value(), 0u);

  auto seg = testing::read_segment_bytes(config_, 0);
  auto expected = segment_header_serialize(0, -1);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), seg.begin()));
  auto read = read_back(config_, fs_, 20, 20);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->kind, LogRead::Kind::Inline);
  EXPECT_EQ(read->body, body_for(1, 100));
}

TEST_F(LogTest, AFlushSealsWithoutMaxedAndTheSuccessorContinuesTheSegment) {
  ASSERT_TRUE(write_raw(*log_, 2, body_for(1, 1000 - 20 - 7 - 2)).ok());
  ASSERT_EQ(header_word::offset(header()), 1000u);
  ASSERT_TRUE(log_->flush().ok());
  EXPECT_EQ(bufs().stable_lsn(), 999);
  EXPECT_TRUE(bufs().fsynced_ranges().empty());
  auto next = bufs().current();
  EXPECT_EQ(next->lid, 1000u);
  EXPECT_EQ(next->lsn, 1000);
  EXPECT_EQ(next->base, 1000u);
  EXPECT_EQ(next->capacity, kSeg - 1000);
  EXPECT_EQ(next->header.load(), 0u);
  auto len = config_.file->len();
  EXPECT_EQ(len.value(), 1000u);  // exactly the claimed bytes
}

struct GeometryCase {
  const char* name;
  std::size_t first_slot;   // bytes claimed after the segment header
  std::size_t second_body;  // the next message
  bool second_in_next_segment;
  std::size_t cap_len;  // body length of the Cap message, or SIZE_MAX for zeros only
};

class GeometryTest : public LogTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(GeometryTest, SegmentEnds) {
  const GeometryCase& c = GetParam();
  ASSERT_TRUE(write_raw(*log_, 2, body_for(1, body_for_slot(c.first_slot))).ok());
  auto second = write_raw(*log_, 2, body_for(2, c.second_body));
  ASSERT_TRUE(second.ok());
  if (c.second_in_next_segment) {
    EXPECT_EQ(second->first, static_cast<Lsn>(kSeg + SEG_HEADER_LEN));
    EXPECT_EQ(second->second.offset(), kSeg + SEG_HEADER_LEN);
  } else {
    EXPECT_EQ(second->first, static_cast<Lsn>(SEG_HEADER_LEN + c.first_slot));
  }
  ASSERT_TRUE(log_->flush().ok());

  const std::size_t end = SEG_HEADER_LEN + c.first_slot;
  auto seg = testing::read_segment_bytes(config_, 0);
  ASSERT_EQ(seg.size(), kSeg);
  if (c.cap_len == SIZE_MAX) {
    for (std::size_t i = end; i < kSeg; ++i) ASSERT_EQ(seg[i], 0) << i;
  } else if (c.second_in_next_segment) {
    auto cap = read_back(config_, fs_, end, static_cast<Lsn>(end));
    ASSERT_TRUE(cap.ok());
    EXPECT_EQ(cap->kind, LogRead::Kind::Cap);
    ByteReader in(std::span<const std::uint8_t>(seg).subspan(end));
    auto h = header_deserialize(in);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->len, c.cap_len);
    EXPECT_EQ(h->pid, CAP_PID);
    for (std::size_t i = end + in.consumed(); i < kSeg; ++i) ASSERT_EQ(seg[i], 0) << i;
  }

  // Read back in order: both messages, nothing else.
  auto recovered = testing::recover(config_, fs_);
  ASSERT_TRUE(recovered.ok());
  ASSERT_EQ(recovered->items.size(), 2u);
  EXPECT_EQ(recovered->items[1].lsn, second->first);
}

INSTANTIATE_TEST_SUITE_P(
    Log, GeometryTest,
    ::testing::Values(GeometryCase{"exactly_fills_the_segment", kSeg - SEG_HEADER_LEN, 10, true, SIZE_MAX},
                      GeometryCase{"needs_a_cap_of_68", kSeg - SEG_HEADER_LEN - 100, 200, true, 68},
                      GeometryCase{"leaves_31_bytes", kSeg - SEG_HEADER_LEN - 31, 1, true, SIZE_MAX},
                      GeometryCase{"leaves_32_bytes_and_fits", kSeg - SEG_HEADER_LEN - 40, 1, false, 0}),
    [](const auto& test) { return std::string(test.param.name); });

// The log never places an lsn before its own file offset: a restart point whose active
// segment lies above its lsn is a broken invariant.
TEST(LogStart, TheNextLsnMayNotLieBelowTheNextLogOffset) {
  io::FaultFs fs;
  auto config = testing::open_config(fs, kSeg);
  std::vector<std::uint8_t> two_segments(2 * kSeg, 0);
  ASSERT_TRUE(config.file->write_all_at(two_segments, 0).ok());
  Snapshot snapshot;
  snapshot.stable_lsn = 100;
  snapshot.active_segment = kSeg;
  EXPECT_EQ(testing::fatal_text([&] { ignore_result(testing::start_log(config, fs, snapshot)); }),
            "assertion failed: next_lsn >= Lsn::try_from(next_lid).unwrap()");
}

TEST_F(LogTest, IntervalsFinishingOutOfOrderJoinTheStableLsnOnlyOverAContiguousPrefix) {
  // Continue a segment whose first 100 bytes are stable: the next message gets lsn 100.
  io::FaultFs fs;
  auto config = testing::open_config(fs, kSeg);
  Snapshot snapshot;
  snapshot.stable_lsn = 100;
  snapshot.active_segment = 0;
  auto log = testing::start_log(config, fs, snapshot);
  ASSERT_TRUE(log.ok());
  IoBufs& b = *(*log)->iobufs();
  EXPECT_EQ(b.stable_lsn(), 99);
  EXPECT_EQ(b.current()->lid, 100u);

  b.mark_interval(200, 100);
  EXPECT_EQ(b.stable_lsn(), 99);
  EXPECT_EQ(b.fsynced_ranges(), (std::vector<std::pair<Lsn, Lsn>>{{200, 299}}));
  b.mark_interval(400, 100);
  b.mark_interval(100, 100);
  EXPECT_EQ(b.stable_lsn(), 299);
  EXPECT_EQ(b.fsynced_ranges(), (std::vector<std::pair<Lsn, Lsn>>{{400, 499}}));
  b.mark_interval(300, 100);
  EXPECT_EQ(b.stable_lsn(), 499);
  EXPECT_TRUE(b.fsynced_ranges().empty());
  EXPECT_THROW(b.mark_interval(600, 0), Fatal);
}

TEST_F(LogTest, MakeStableSealsTheCurrentBufferAndWaitsForItsWrite) {
  auto w = write_raw(*log_, 2, body_for(1, 50));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(log_->make_stable(-1).value(), 0u);
  auto moved = log_->make_stable(w->first);
  ASSERT_TRUE(moved.ok());
  EXPECT_GT(*moved, 0u);
  EXPECT_GE(bufs().stable_lsn(), w->first);
  EXPECT_EQ(log_->make_stable(w->first).value(), 0u);
}

// After a failed write or sync, durable pages stay readable (their reads wait for lsns
// already stable); everything that would have to wait, and every new write, fails.
TEST_F(LogTest, AfterAFailureOnlyWhatIsAlreadyStableIsAnsweredPlainly) {
  auto w = write_raw(*log_, 2, body_for(1, 100));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(log_->make_stable(w->first).ok());
  bufs().record_error(DbError::io(IoError::os(EIO)));
  EXPECT_EQ(log_->make_stable(w->first).value(), 0u);
  EXPECT_TRUE(log_->make_stable(w->first, true).ok());
  auto beyond = log_->make_stable(bufs().stable_lsn() + 1);
  ASSERT_FALSE(beyond.ok());
  EXPECT_TRUE(beyond.error().is<DbError::Io>());
  EXPECT_FALSE(log_->flush().ok());
  EXPECT_FALSE(write_raw(*log_, 3, body_for(2, 10)).ok());
}

// Releasing the log lets go of the file on the releasing thread: no write job still holds
// it (and its lock) a moment later, so the same process can open the database again at once.
TEST(LogRelease, NoWriteJobHoldsTheFileOnceTheLogIsReleased) {
  io::FaultFs fs;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    {
      auto config = testing::open_config(fs, kSeg);
      ASSERT_TRUE(config.file->try_lock_exclusive().ok());
      auto log = testing::start_log(config, fs, Snapshot{});
      ASSERT_TRUE(log.ok());
      config = RunningConfig{};
      for (PageId pid = 2; pid < 40; ++pid) ASSERT_TRUE(write_raw(**log, pid, body_for(pid, 300)).ok());
    }
    auto again = testing::open_config(fs, kSeg);
    ASSERT_TRUE(again.file->try_lock_exclusive().ok());
  }
}

TEST_F(LogTest, AdjacentSlotsAreWrittenOnlyOnceEveryWriterHasLeft) {
  testing::RawBody a(body_for(1, 30)), b(body_for(2, 40));
  auto r1 = log_->reserve_message(MessageKind::InlineNode, 2, a, false);
  auto r2 = log_->reserve_message(MessageKind::InlineNode, 3, b, false);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r2->lsn(), r1->lsn() + static_cast<Lsn>(r1->len()));
  EXPECT_EQ(header_word::writers(header()), 2u);

  auto buf = bufs().current();
  ASSERT_TRUE(bufs().maybe_seal(buf, buf->header.load(), false).ok());
  EXPECT_TRUE(header_word::is_sealed(buf->header.load()));
  EXPECT_NE(bufs().current(), buf);
  ASSERT_TRUE(r1->complete().ok());
  // A write started by the first writer's finish would be a job that has run by now.
  bufs().wait_for_write_jobs();
  EXPECT_EQ(config_.file->len().value(), 0u);  // still waiting for the second writer
  EXPECT_EQ(bufs().stable_lsn(), -1);
  ASSERT_TRUE(r2->complete().ok());
  ASSERT_TRUE(log_->make_stable(r2->lsn()).ok());
  EXPECT_EQ(config_.file->len().value(), 20 + r1->len() + r2->len());
}

TEST_F(LogTest, AbortedAndDroppedReservationsBecomeCanceledMessagesWithValidChecksums) {
  testing::RawBody body(body_for(1, 64));
  Lsn aborted_lsn, dropped_lsn;
  LogOffset aborted_lid, dropped_lid;
  {
    auto r = log_->reserve_message(MessageKind::InlineNode, 2, body, false);
    ASSERT_TRUE(r.ok());
    aborted_lsn = r->lsn();
    aborted_lid = r->pointer().offset();
    ASSERT_TRUE(r->abort().ok());
    EXPECT_THROW(ignore_result(r->complete()), Fatal);  // "flushing already-flushed reservation!"
  }
  {
    auto r = log_->reserve_message(MessageKind::InlineNode, 3, body, false);
    ASSERT_TRUE(r.ok());
    dropped_lsn = r->lsn();
    dropped_lid = r->pointer().offset();
  }
  ASSERT_TRUE(write_raw(*log_, 4, body_for(2, 10)).ok());
  ASSERT_TRUE(log_->flush().ok());
  for (auto [lid, lsn] : {std::pair{aborted_lid, aborted_lsn}, std::pair{dropped_lid, dropped_lsn}}) {
    auto read = read_back(config_, fs_, lid, lsn);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->kind, LogRead::Kind::Canceled);
    EXPECT_EQ(read->len, slot_len(64));
  }
  auto recovered = testing::recover(config_, fs_);
  ASSERT_TRUE(recovered.ok());
  ASSERT_EQ(recovered->items.size(), 1u);
  EXPECT_EQ(recovered->items[0].pid, 4u);
}

// A claim ending exactly at 2^24 would not fit the header word's 24-bit offset.
TEST_F(LogTest, LargestSegmentsNeverLetAClaimReachTheOffsetLimit) {
  open(kMaxSegmentSize);
  constexpr std::size_t first = 1000;
  ASSERT_TRUE(write_raw(*log_, 2, body_for(1, first)).ok());
  const std::size_t used = SEG_HEADER_LEN + slot_len(first);
  // Page 2 in segment 0: 5 + 4 (length varint) + 1 + 1 + body.
  const std::size_t body = kMaxSegmentSize - used - 11;
  ASSERT_EQ(5 + varint_size(body) + 2 + body, kMaxSegmentSize - used);
  auto w = write_raw(*log_, 2, body_for(2, body));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->first, static_cast<Lsn>(kMaxSegmentSize + SEG_HEADER_LEN));
  ASSERT_TRUE(log_->flush().ok());
  auto recovered = testing::recover(config_, fs_);
  ASSERT_TRUE(recovered.ok());
  ASSERT_EQ(recovered->items.size(), 2u);
  EXPECT_EQ(recovered->items[1].lsn, w->first);
}

// ---- sticky failures

struct FailureCase {
  const char* name;
  io::FaultFs::Op op;
};

class StickyFailureTest : public LogTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StickyFailureTest, EveryLaterReserveMakeStableAndFlushReturnsTheError) {
  ASSERT_TRUE(write_raw(*log_, 2, body_for(1, 10)).ok());
  fs_.fail_next(GetParam().op, EIO);
  auto flushed = log_->flush();
  ASSERT_FALSE(flushed.ok());
  ASSERT_TRUE(flushed.error().is<DbError::Io>());
  EXPECT_EQ(flushed.error().get_if<DbError::Io>()->error.kind(), IoErrorKind::Other);

  auto reserved = write_raw(*log_, 3, body_for(2, 10));
  ASSERT_FALSE(reserved.ok());
  EXPECT_TRUE(reserved.error().is<DbError::Io>());
  auto stable = log_->make_stable(bufs().reserved_lsn() + 1);
  ASSERT_FALSE(stable.ok());
  EXPECT_FALSE(log_->flush().ok());
  EXPECT_EQ(bufs().stable_lsn(), -1);
}

INSTANTIATE_TEST_SUITE_P(Log, StickyFailureTest,
                         ::testing::Values(FailureCase{"pwrite", io::FaultFs::Op::Write},
                                           FailureCase{"fsync", io::FaultFs::Op::Sync}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(LogTest, AFailedBlobWriteCancelsItsSlotAndReturnsTheError) {
  fs_.fail_next(io::FaultFs::Op::Open, EIO);
  auto blob = write_raw(*log_, 2, body_for(1, 2000), true);
  ASSERT_FALSE(blob.ok());
  EXPECT_TRUE(blob.error().is<DbError::Io>());
  EXPECT_EQ(header_word::writers(header()), 0u);

  // The buffer is still written, with the slot Canceled.
  auto after = write_raw(*log_, 3, body_for(2, 10));
  ASSERT_TRUE(after.ok());
  ASSERT_TRUE(log_->flush().ok());
  auto canceled = read_back(config_, fs_, 20, 20);
  ASSERT_TRUE(canceled.ok());
  EXPECT_EQ(canceled->kind, LogRead::Kind::Canceled);
  EXPECT_FALSE(fs_.exists(testing::kDbDir / "blobs" / "20").value());
}

TEST_F(LogTest, BlobFilesAndTheirDirectoryAreDurableBeforeReserveReturns) {
  // Nothing in the database directory is durable yet, not even "blobs".
  log_.reset();
  fs_.crash();
  config_ = testing::open_config(fs_, kSeg, false);
  auto log = testing::start_log(config_, fs_, Snapshot{});
  ASSERT_TRUE(log.ok());
  log_ = std::move(*log);

  auto blob = write_raw(*log_, 2, body_for(1, 2000), true);
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(blob->second, DiskPtr::blob_at(20, 20));
  fs_.crash();  // before the pointer's buffer was even written
  auto read = read_blob(fs_, testing::kDbDir, 20);
  ASSERT_TRUE(read.ok()) << read.error().debug();
  EXPECT_EQ(read->kind, MessageKind::BlobNode);
  EXPECT_EQ(read->data, body_for(1, 2000));
}

// A claimer that found the current buffer sealed sleeps until the next install, or until
// an error is stored (a failed successor never comes).
class InstallWaitConcurrency : public LogTest {};

TEST_F(InstallWaitConcurrency, ASleepingClaimerWakesAtTheNextInstallAndAtAStoredError) {
  for (bool by_error : {false, true}) {
    SCOPED_TRACE(by_error);
    ASSERT_TRUE(write_raw(*log_, 2, body_for(1, 10)).ok());
    const std::uint64_t seen = bufs().installs();
    std::atomic<bool> woke{false};
    std::latch waiting(1);
    std::thread sleeper([&] {
      waiting.count_down();
      bufs().wait_for_install(seen);
      // It returns only for a reason: the install or the error.
      EXPECT_TRUE(by_error ? bufs().stored_error().has_value() : bufs().installs() > seen);
      woke = true;
    });
    waiting.wait();
    if (by_error) {
      bufs().record_error(DbError::io(IoError::os(EIO)));
    } else {
      ASSERT_TRUE(log_->flush().ok());  // seals and installs the successor
      EXPECT_GT(bufs().installs(), seen);
    }
    sleeper.join();
    EXPECT_TRUE(woke.load());
  }
}

// Writes the first half of its bytes, then fails the way a broken encoder would.
class HalfWrittenBody final : public MessageBody {
 public:
  explicit HalfWrittenBody(std::size_t len) : len_(len) {}
  std::size_t size() const override { return len_; }
  void write(ByteWriter& out) const override {
    out.bytes(std::vector<std::uint8_t>(len_ / 2, 0x77));
    throw std::runtime_error("encoder failed");
  }
  std::string debug() const override { return "half"; }

 private:
  std::size_t len_;
};

// Segment areas come back to a small pool with their old bytes still in them. Every byte
// the log file gets must still be a message, a segment header, or the Cap and zeros the
// format puts at a segment's end; and everything reads back exactly.
TEST_F(LogTest, ReusedAreasCarryNoBytesOfEarlierSegmentsIntoTheLog) {
  std::mt19937_64 rng(7);
  std::map<LogOffset, std::vector<std::uint8_t>> written;  // lid -> body
  std::vector<Lsn> lsns;
  std::size_t half_written = 0;
  for (int i = 0; i < 600; ++i) {
    const std::size_t len = rng() % 700 + 1;
    if (i % 97 == 50) {
      epoch::Guard guard = epoch::pin();
      HalfWrittenBody body(len);
      EXPECT_THROW(ignore_result(log_->reserve_message(MessageKind::InlineNode, 2, body, false)),
                   std::runtime_error);
      ++half_written;
      continue;
    }
    auto done = write_raw(*log_, 2, body_for(i, len));
    ASSERT_TRUE(done.ok());
    written[done->second.offset()] = body_for(i, len);
    lsns.push_back(done->first);
    if (rng() % 5 == 0) {
      ASSERT_TRUE(log_->flush().ok());  // seals inside a segment
    }
  }
  ASSERT_TRUE(log_->flush().ok());

  const std::uint64_t file_len = config_.file->len().value();
  const std::uint64_t segments = (file_len + kSeg - 1) / kSeg;
  ASSERT_GT(segments, 40u);
  // The areas really were reused, so the checks below saw old bytes to leak.
  EXPECT_LE(bufs().areas()->allocated(), AreaPool::kKept);

  std::size_t inline_found = 0, canceled_found = 0;
  for (LogOffset seg_lid = 0; seg_lid < file_len; seg_lid += kSeg) {
    SCOPED_TRACE(seg_lid);
    auto seg = testing::read_segment_bytes(config_, seg_lid);
    auto header = segment_header_deserialize(seg);
    ASSERT_TRUE(header.ok() && header->ok);
    std::size_t pos = SEG_HEADER_LEN;
    bool ended = false;
    while (pos < seg.size() && !ended) {
      if (kSeg - pos < MAX_MSG_HEADER_LEN) {
        for (std::size_t i = pos; i < seg.size(); ++i) ASSERT_EQ(seg[i], 0) << i;
        break;
      }
      auto read = read_message(seg, seg_lid, seg_lid + pos, header->lsn + static_cast<Lsn>(pos), config_, fs_);
      ASSERT_TRUE(read.ok());
      switch (read->kind) {
        case LogRead::Kind::Inline: {
          auto it = written.find(seg_lid + pos);
          ASSERT_NE(it, written.end()) << pos;
          EXPECT_EQ(read->body, it->second);
          ++inline_found;
          break;
        }
        case LogRead::Kind::Canceled: {
          const std::size_t body_at = pos + read->len - read->header.len;
          for (std::size_t i = body_at + read->header.len / 2; i < pos + read->len; ++i) ASSERT_EQ(seg[i], 0) << i;
          ++canceled_found;
          break;
        }
        case LogRead::Kind::Cap: {
          ByteReader in(std::span<const std::uint8_t>(seg).subspan(pos));
          ASSERT_TRUE(header_deserialize(in).ok());
          ASSERT_EQ(seg.size(), kSeg);
          for (std::size_t i = pos + in.consumed(); i < kSeg; ++i) ASSERT_EQ(seg[i], 0) << i;
          ended = true;
          break;
        }
        default:
          FAIL() << "unexpected " << read->debug() << " at " << pos;
      }
      pos += read->len;
    }
  }
  EXPECT_EQ(inline_found, written.size());
  EXPECT_EQ(canceled_found, half_written);

  auto recovered = testing::recover(config_, fs_);
  ASSERT_TRUE(recovered.ok());
  ASSERT_EQ(recovered->items.size(), lsns.size());
  for (std::size_t i = 0; i < lsns.size(); ++i) EXPECT_EQ(recovered->items[i].lsn, lsns[i]) << i;
}

// More claimers of one buffer than its writer count can hold (WRITER_LIMIT, the 7-bit
// count below the sealed bit): those past the limit wait, the count never spills into the
// sealed bit, and each gets its slot once a writer leaves. Every message reads back.
class WriterLimitConcurrency : public testing::FreshLog {
 protected:
  void SetUp() override { open(64 * 1024); }  // one buffer holds every slot
};

TEST_F(WriterLimitConcurrency, ClaimersPastTheLimitWaitForAWriterToLeave) {
  constexpr int kClaimers = static_cast<int>(WRITER_LIMIT) + 33;
  // Counts the claims that met the limit (only that line: every spin logs a trace line).
  std::atomic<int> limited{0};
  const std::string limit_line = "spinning because our buffer has " + std::to_string(WRITER_LIMIT) + " writers already";
  vorl::log::set_max_level(vorl::log::Level::Trace);
  vorl::log::set_sink([&](vorl::log::Level, std::string_view, std::string_view message) {
    if (message == limit_line) ++limited;
  });
  std::atomic<int> held{0};
  std::latch release(1);
  std::vector<std::thread> claimers;
  for (int i = 0; i < kClaimers; ++i) {
    claimers.emplace_back([&, i] {
      const PageId pid = 2 + static_cast<PageId>(i);
      epoch::Guard pinned = epoch::pin();
      testing::RawBody body(body_for(i, 16));
      auto r = log_->reserve_message(MessageKind::InlineNode, pid, body, false);
      ASSERT_TRUE(r.ok()) << r.error().debug();
      ++held;
      release.wait();
      const std::size_t len = r->len();
      auto done = r->complete();
      ASSERT_TRUE(done.ok()) << done.error().debug();
      testing::account(*log_, pid, done->first, done->second, len);
    });
  }
  for (int i = 0; i < 10'000 && (held < static_cast<int>(WRITER_LIMIT) || limited == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::uint64_t h = log_->iobufs()->current()->header.load();
  EXPECT_EQ(held.load(), static_cast<int>(WRITER_LIMIT));
  EXPECT_GT(limited.load(), 0);
  EXPECT_EQ(header_word::writers(h), WRITER_LIMIT);
  EXPECT_FALSE(header_word::is_sealed(h));
  release.count_down();
  for (auto& t : claimers) t.join();
  vorl::log::set_sink({});
  vorl::log::set_max_level(vorl::log::Level::Error);
  EXPECT_EQ(held.load(), kClaimers);

  ASSERT_TRUE(log_->flush().ok());
  log_.reset();
  auto recovered = testing::recover(config_, fs_);
  ASSERT_TRUE(recovered.ok()) << recovered.error().debug();
  std::set<PageId> pids;
  for (const auto& item : recovered->items) pids.insert(item.pid);
  EXPECT_EQ(pids.size(), static_cast<std::size_t>(kClaimers));
}

}  // namespace
}  // namespace vorl
