// Reading the log back: the header scan, torn tails, LogIter's end conditions, read
// errors, segments read ahead of the scan, crash recovery and a concurrent stress run read
// back in order.
#include "pagecache/iterator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "log_test_support.h"
#include "pagecache/blob_io.h"
#include "testing/fault_fs.h"

namespace vorl {
namespace {

using testing::body_for;
using testing::write_raw;

constexpr std::uint64_t S = 4096;
constexpr Lsn SL = static_cast<Lsn>(S);

struct Msg {
  MessageKind kind;
  PageId pid;
  std::vector<std::uint8_t> body;
};

// A whole segment: header, the messages from offset 20, then a Cap (an ended segment) or
// zeros (one still being filled).
std::vector<std::uint8_t> segment_image(Lsn lsn, const std::vector<Msg>& msgs, Lsn max_stable = -1,
                                        bool capped = true) {
  std::vector<std::uint8_t> out(S, 0);
  auto header = segment_header_serialize(lsn, max_stable);
  std::copy(header.begin(), header.end(), out.begin());
  std::size_t at = SEG_HEADER_LEN;
  for (const Msg& m : msgs) {
    SegmentNumber number{static_cast<std::uint64_t>(lsn / SL)};
    std::size_t len = message_serialized_size(m.kind, number, m.pid, m.body.size());
    ByteWriter w(std::span<std::uint8_t>(out).subspan(at, len));
    message_serialize(m.kind, number, m.pid, m.body, w);
    at += len;
  }
  if (capped) {
    SegmentNumber number{static_cast<std::uint64_t>(lsn / SL)};
    std::vector<std::uint8_t> zeros(S - at - MAX_MSG_HEADER_LEN, 0);
    ByteWriter w(std::span<std::uint8_t>(out).subspan(at, message_serialized_size(MessageKind::Cap, number, CAP_PID, zeros.size())));
    message_serialize(MessageKind::Cap, number, CAP_PID, zeros, w);
  }
  return out;
}

Msg node(PageId pid, std::size_t len) { return Msg{MessageKind::InlineNode, pid, body_for(pid, len)}; }
Msg lsn_body(MessageKind kind, PageId pid, Lsn value) {
  std::vector<std::uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  return Msg{kind, pid, b};
}

class IterTest : public ::testing::Test {
 protected:
  void SetUp() override { config_ = testing::open_config(fs_, S); }
  void put(LogOffset offset, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(config_.file->write_all_at(bytes, offset).ok());
  }
  std::vector<PageId> pids() {
    auto r = testing::recover(config_, fs_);
    EXPECT_TRUE(r.ok()) << r.error().debug();
    std::vector<PageId> out;
    if (r.ok()) {
      for (const auto& item : r->items) out.push_back(item.pid);
    }
    return out;
  }

  io::FaultFs fs_;
  RunningConfig config_;
};

TEST_F(IterTest, ATrailingPieceCountsAsASegmentOnlyWhenItHoldsAWholeHeader) {
  for (int i = 0; i < 4; ++i) put(i * S, segment_image(i * SL, {node(10 + i, 10)}));
  for (auto [len, count] : {std::pair{3 * S + 20, 4u}, std::pair{3 * S + 19, 3u}}) {
    ASSERT_TRUE(config_.file->set_len(len).ok());
    auto scan = scan_segment_headers(0, config_);
    ASSERT_TRUE(scan.ok());
    EXPECT_EQ(scan->ordering.size(), count) << len;
  }
}

TEST_F(IterTest, TheScanSkipsBadHeadersAndSegmentsBelowTheSnapshot) {
  put(0, segment_image(0, {node(2, 10)}));
  auto bad = segment_image(SL, {node(3, 10)});
  bad[5] ^= 1;
  put(S, bad);
  put(2 * S, segment_image(2 * SL, {node(4, 10)}, 77));
  auto scan = scan_segment_headers(SL, config_);
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->ordering, (std::map<Lsn, LogOffset>{{2 * SL, 2 * S}}));
  EXPECT_EQ(scan->max_header_stable_lsn, SL);
  EXPECT_EQ(scan_segment_headers(0, config_)->max_header_stable_lsn, 77);
}

TEST_F(IterTest, AMissingSegmentEndsTheLogAtTheLastWholeMessageBeforeIt) {
  put(0, segment_image(0, {node(2, 10)}));
  put(S, segment_image(SL, {node(3, 10), node(4, 20)}, -1, false));
  put(2 * S, segment_image(3 * SL, {node(5, 10)}));
  auto scan = scan_segment_headers(0, config_);
  ASSERT_TRUE(scan.ok());
  auto end = clean_tail_tears(-1, scan->ordering, config_, fs_);
  ASSERT_TRUE(end.ok());
  const std::size_t m3 = message_serialized_size(MessageKind::InlineNode, SegmentNumber{1}, 3, 10);
  const std::size_t m4 = message_serialized_size(MessageKind::InlineNode, SegmentNumber{1}, 4, 20);
  EXPECT_EQ(*end, SL + static_cast<Lsn>(SEG_HEADER_LEN + m3 + m4) - 1);
  EXPECT_EQ(pids(), (std::vector<PageId>{2, 3, 4}));
}

// Segment writes finish in any order: the segment after a sealed-full one may be lost
// while a later one, begun once the first was stable to its last byte, reached the disk.
// Its header vouches for the Cap and padding too, which hold no message; nothing durable
// was lost, and the log ends after the last message of the sealed segment.
TEST_F(IterTest, AHeaderVouchingForASealedSegmentsPaddingDoesNotFailTheOpen) {
  for (Lsn stable : {SL - 1, SL - 2, static_cast<Lsn>(S - MAX_MSG_HEADER_LEN)}) {
    SCOPED_TRACE(stable);
    put(0, segment_image(0, {node(2, 10), node(3, 30)}));
    put(S, std::vector<std::uint8_t>(S, 0));  // segment lsn S never reached the disk
    put(2 * S, segment_image(2 * SL, {node(4, 10)}, stable, false));
    EXPECT_EQ(pids(), (std::vector<PageId>{2, 3}));
  }
  // A header that vouches for a message that is not there still fails the open.
  put(0, segment_image(0, {node(2, 10), node(3, 30)}, -1, false));
  put(2 * S, segment_image(2 * SL, {node(4, 10)}, SL - 1, false));
  auto r = testing::recover(config_, fs_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<DbError::Corruption>()) << r.error().debug();
}

// A restart at a segment boundary: the snapshot covers the log up to 2S - 1, the segment
// that begins there was lost, and a later one records 2S - 1 as stable. The log ends
// where the snapshot does.
TEST_F(IterTest, AHeaderVouchingForWhatTheSnapshotCoversDoesNotFailTheOpen) {
  put(0, segment_image(3 * SL, {node(5, 10)}, 2 * SL - 1, false));
  auto iter = recovery_log_iter(2 * SL, config_, fs_);
  ASSERT_TRUE(iter.ok()) << iter.error().debug();
  auto next = iter->next();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value()) << "a segment beyond the gap was replayed";
}

TEST_F(IterTest, ContentThatCannotBeAMessageEndsTheLog) {
  // A length running past the segment end reads as Corrupted, not as an error.
  auto seg = segment_image(0, {node(2, 10), node(3, 10)});
  const std::size_t second = SEG_HEADER_LEN + message_serialized_size(MessageKind::InlineNode, SegmentNumber{0}, 2, 10);
  seg[second + 5] = 249;  // len varint: 3 bytes
  seg[second + 6] = 0xFF;
  seg[second + 7] = 0xFF;
  put(0, seg);
  auto read = testing::read_back(config_, fs_, second, static_cast<Lsn>(second));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->kind, LogRead::Kind::Corrupted);
  EXPECT_EQ(pids(), (std::vector<PageId>{2}));
}

TEST_F(IterTest, ADanglingBlobPointerIsSkippedAndReplayGoesOn) {
  ASSERT_TRUE(write_blob(fs_, testing::kDbDir, 900, MessageKind::BlobNode, body_for(1, 5)).ok());
  put(0, segment_image(0, {lsn_body(MessageKind::BlobNode, 2, 800), lsn_body(MessageKind::BlobNode, 3, 900),
                           node(4, 10)}));
  auto r = testing::recover(config_, fs_);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].pid, 3u);
  EXPECT_EQ(r->items[0].pointer.blob_lsn(), 900);
  EXPECT_EQ(r->items[1].pid, 4u);
}

TEST_F(IterTest, ABatchEndingBeyondTheLogStopsReplayBeforeIt) {
  put(0, segment_image(0, {node(2, 10), lsn_body(MessageKind::BatchManifest, BATCH_MANIFEST_PID, 100000), node(3, 10)}));
  EXPECT_EQ(pids(), (std::vector<PageId>{2}));
}

TEST_F(IterTest, AnIteratorWithoutSegmentsEndsAtOnce) {
  LogIter iter(config_, {}, std::nullopt, true, fs_);
  auto next = iter.next();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
  EXPECT_FALSE(iter.cur_lsn().has_value());
}

TEST_F(IterTest, ExactReadsFailAtTheEndWhileReadsToTheEndReturnWhatIsThere) {
  put(0, std::vector<std::uint8_t>(10, 1));
  std::vector<std::uint8_t> buf(4);
  EXPECT_EQ(read_exact_at_or_eof(*config_.file, buf, 10).value(), 0u);
  EXPECT_EQ(read_exact_at_or_eof(*config_.file, buf, 8).value(), 2u);
  auto exact = read_exact_at(*config_.file, buf, 8);
  ASSERT_FALSE(exact.ok());
  EXPECT_EQ(exact.error().get_if<DbError::Io>()->error.message(), "failed to fill whole buffer");
}

// An operating-system read error is not the end of the log: the open fails instead of
// quietly dropping (and later zeroing) intact data.
struct ReadErrorCase {
  const char* name;
  io::FaultFs::Op op;
  int error;
  bool blob_only;
};

class ReadErrorTest : public IterTest, public ::testing::WithParamInterface<ReadErrorCase> {};

TEST_P(ReadErrorTest, FailsTheRecoveryWithIo) {
  ASSERT_TRUE(write_blob(fs_, testing::kDbDir, 900, MessageKind::BlobNode, body_for(1, 5)).ok());
  put(0, segment_image(0, {node(2, 10), lsn_body(MessageKind::BlobNode, 3, 900)}));
  put(S, segment_image(SL, {node(4, 10)}));
  const ReadErrorCase& c = GetParam();
  std::optional<std::filesystem::path> only;
  if (c.blob_only) only = testing::kDbDir / "blobs" / "900";
  fs_.fail_always(c.op, c.error, only);
  auto r = testing::recover(config_, fs_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<DbError::Io>()) << r.error().debug();
  fs_.clear_faults();
  EXPECT_EQ(pids(), (std::vector<PageId>{2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(Iter, ReadErrorTest,
                         ::testing::Values(ReadErrorCase{"log_eio", io::FaultFs::Op::Read, EIO, false},
                                           ReadErrorCase{"blob_eio", io::FaultFs::Op::Read, EIO, true},
                                           ReadErrorCase{"blob_eacces", io::FaultFs::Op::Open, EACCES, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// A file whose reads at chosen places fail with an error of its own, without an
// operating-system code (as File implementations may report a detached device).
class CustomErrorFile final : public io::File {
 public:
  using Fails = std::function<bool(std::size_t len, std::uint64_t offset)>;
  CustomErrorFile(std::shared_ptr<io::File> inner, Fails fails) : inner_(std::move(inner)), fails_(std::move(fails)) {}
  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    if (fails_(buf.size(), offset)) return DbError::io(IoError::custom(IoErrorKind::Other, "device detached"));
    return inner_->read_at(buf, offset);
  }
  Result<void> write_all_at(std::span<const std::uint8_t> buf, std::uint64_t offset) override {
    return inner_->write_all_at(buf, offset);
  }
  Result<void> sync_data() override { return inner_->sync_data(); }
  Result<void> sync_all() override { return inner_->sync_all(); }
  Result<void> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  Result<std::uint64_t> len() override { return inner_->len(); }
  Result<void> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }

 private:
  std::shared_ptr<io::File> inner_;
  Fails fails_;
};

// A read error is never the end of the log, whatever its code: the recovery fails instead
// of dropping the segment it could not read.
TEST_F(IterTest, AReadFailingWithoutAnOsCodeFailsTheRecoveryToo) {
  put(0, segment_image(0, {node(2, 10)}));
  put(S, segment_image(SL, {node(3, 10)}, -1, false));
  const struct {
    const char* name;
    CustomErrorFile::Fails fails;
  } cases[] = {
      {"segment header", [](std::size_t len, std::uint64_t at) { return at == S && len == SEG_HEADER_LEN; }},
      {"segment body", [](std::size_t len, std::uint64_t at) { return at == S && len > SEG_HEADER_LEN; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningConfig failing{config_.inner, std::make_shared<CustomErrorFile>(config_.file, c.fails)};
    auto r = testing::recover(failing, fs_);
    ASSERT_FALSE(r.ok()) << "the log was taken to end before the unreadable segment";
    EXPECT_TRUE(r.error().is<DbError::Io>()) << r.error().debug();
  }
  EXPECT_EQ(pids(), (std::vector<PageId>{2, 3}));
}

// Bytes from disk that contradict each other are Corruption, never the process-level fatal.
TEST_F(IterTest, FilesThatContradictThemselvesAreCorruptionNotAFatal) {
  // Two segments that claim the same lsn.
  put(0, segment_image(0, {node(2, 10)}));
  put(S, segment_image(0, {node(3, 10)}));
  auto scan = scan_segment_headers(0, config_);
  ASSERT_FALSE(scan.ok());
  EXPECT_TRUE(scan.error().is<DbError::Corruption>()) << scan.error().debug();

  // A snapshot that places versions of two different lsns in one segment.
  put(S, segment_image(SL, {node(3, 10)}));
  Snapshot snapshot;
  snapshot.stable_lsn = 2 * SL;
  snapshot.pt.push_back(PageState::present(VersionLocation{20, DiskPtr::inline_at(20), 10}));
  snapshot.pt.push_back(PageState::present(VersionLocation{SL + 20, DiskPtr::inline_at(40), 10}));
  auto started = testing::start_log(config_, fs_, snapshot);
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().is<DbError::Corruption>()) << started.error().debug();
}

// ---- crashes

// ---- segments read ahead of the scan

// The offsets whose checksums a worker vouches for are exactly the messages a scan of the
// segment reaches first and whose checksums hold: never one past a message that fails.
TEST(VerifiedMessageOffsets, StopAtTheFirstMessageThatDoesNotCheckOut) {
  const auto seg = segment_image(0, {node(2, 100), node(3, 100), node(4, 100)});
  std::vector<std::uint32_t> at;  // the three nodes, then the Cap
  for (std::size_t off = SEG_HEADER_LEN; at.size() < 4;) {
    at.push_back(static_cast<std::uint32_t>(off));
    ByteReader in(std::span<const std::uint8_t>(seg).subspan(off));
    auto header = header_deserialize(in);
    ASSERT_TRUE(header.ok());
    off += in.consumed() + header->len;
  }
  const struct {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::vector<std::uint32_t> verified;
    std::uint32_t checked_below = 0;  // what an earlier read verified
  } cases[] = {
      {"intact, up to its Cap", [](auto&) {}, at},
      {"a body byte of the second", [&](auto& b) { b[at[1] + 20] ^= 1; }, {at[0]}},
      {"the checksum of the third", [&](auto& b) { b[at[2]] ^= 0x80; }, {at[0], at[1]}},
      {"the first's length past the segment end", [&](auto& b) {
         b[at[0] + 5] = 249;  // len varint: 3 bytes
         b[at[0] + 6] = 0xFF;
         b[at[0] + 7] = 0xFF;
       }, {}},
      {"zeros from the third on", [&](auto& b) { std::fill(b.begin() + at[2], b.end(), 0); }, {at[0], at[1]}},
      {"bytes read that end inside the third", [&](auto& b) { b.resize(at[2] + 30); }, {at[0], at[1]}},
      {"bytes read that end after the second", [&](auto& b) { b.resize(at[2]); }, {at[0], at[1]}},
      {"the checksum of the third, past what an earlier read verified", [&](auto& b) { b[at[2]] ^= 0x80; },
       {at[0], at[1]}, at[1] + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = seg;
    c.damage(bytes);
    std::vector<std::uint32_t> offsets;
    for (const VerifiedMessage& m : verified_messages(bytes, S, c.checked_below)) {
      offsets.push_back(m.offset);
      // As a scan decodes it there.
      ByteReader in(std::span<const std::uint8_t>(bytes).subspan(m.offset));
      auto header = header_deserialize(in);
      ASSERT_TRUE(header.ok());
      EXPECT_EQ(m.header, *header);
      EXPECT_EQ(m.header_len, in.consumed());
    }
    EXPECT_EQ(offsets, c.verified);
  }
}

// A log of more segments than are read ahead at once, damaged at one place: whatever the
// workers read and verified ahead, the scan ends exactly where the damage is, yields every
// message before it, and leaves no worker holding the log file.
class ReadAheadConcurrency : public IterTest {};

TEST_F(ReadAheadConcurrency, DamageInSegmentsReadAheadEndsTheScanExactlyThere) {
  constexpr int kSegments = 24;  // above the 16 segments of 4 KiB in flight at once
  constexpr int kPerSegment = 3;
  const auto pid_of = [](int seg, int msg) { return static_cast<PageId>(2 + seg * kPerSegment + msg); };
  enum class Damage { None, BodyByte, ZerosFrom, FileEndsInside, MissingSegment, TornBatch };
  struct Case {
    const char* name;
    Damage damage;
    int seg;
    int msg;
    bool durable;  // the last segment's header vouches for everything before it
  };
  const Case cases[] = {
      {"intact", Damage::None, kSegments, 0, false},
      {"bad checksum at the start of the first window", Damage::BodyByte, 1, 0, false},
      {"bad checksum inside the first window", Damage::BodyByte, 9, 1, false},
      {"bad checksum beyond the first window", Damage::BodyByte, 21, 2, false},
      {"bad checksum below the durable point", Damage::BodyByte, 9, 1, true},
      {"zeros inside the window", Damage::ZerosFrom, 12, 1, false},
      {"the file ends inside the window", Damage::FileEndsInside, 13, 2, false},
      {"a missing segment inside the window", Damage::MissingSegment, 7, 0, false},
      {"a torn batch inside the window", Damage::TornBatch, 5, 1, false},
  };
  const long file_refs = config_.file.use_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config_.file->set_len(0).ok());
    Lsn damaged_lsn = -1;
    for (int seg = 0; seg < kSegments; ++seg) {
      const Lsn lsn = seg * SL;
      std::vector<Msg> msgs;
      for (int m = 0; m < kPerSegment; ++m) {
        msgs.push_back(c.damage == Damage::TornBatch && seg == c.seg && m == c.msg
                           ? lsn_body(MessageKind::BatchManifest, BATCH_MANIFEST_PID, kSegments * SL)
                           : node(pid_of(seg, m), 100 + m));
      }
      auto image = segment_image(lsn, msgs, c.durable && seg + 1 == kSegments ? lsn - 1 : -1, seg + 1 < kSegments);
      std::size_t at = SEG_HEADER_LEN;
      for (int m = 0; m < c.msg; ++m) {
        at += message_serialized_size(msgs[m].kind, SegmentNumber{static_cast<std::uint64_t>(seg)}, msgs[m].pid,
                                      msgs[m].body.size());
      }
      if (seg == c.seg) {
        damaged_lsn = lsn + static_cast<Lsn>(at);
        if (c.damage == Damage::BodyByte) image[at + 20] ^= 1;
        if (c.damage == Damage::ZerosFrom) std::fill(image.begin() + static_cast<std::ptrdiff_t>(at), image.end(), 0);
        if (c.damage == Damage::MissingSegment) image.assign(S, 0);
      }
      put(seg * S, image);
      if (c.damage == Damage::FileEndsInside && seg == c.seg) {
        ASSERT_TRUE(config_.file->set_len(seg * S + at + 10).ok());
        break;
      }
    }
    if (c.damage == Damage::MissingSegment) damaged_lsn = c.seg * SL;

    std::vector<PageId> got;
    std::optional<Lsn> end;
    bool on_damage = false;
    {
      auto iter = recovery_log_iter(0, config_, fs_);
      ASSERT_TRUE(iter.ok()) << iter.error().debug();
      while (true) {
        auto next = iter->next();
        ASSERT_TRUE(next.ok()) << next.error().debug();
        if (!next->has_value()) break;
        got.push_back((*next)->pid);
      }
      end = iter->cur_lsn();
      on_damage = iter->ended_on_damage();
    }
    std::vector<PageId> want;
    for (int seg = 0; seg < kSegments; ++seg) {
      for (int m = 0; m < kPerSegment; ++m) {
        if (seg > c.seg || (seg == c.seg && m >= c.msg)) continue;
        want.push_back(pid_of(seg, m));
      }
    }
    EXPECT_EQ(got, want);
    if (c.damage != Damage::None && c.damage != Damage::MissingSegment) {
      EXPECT_EQ(end, std::optional<Lsn>(damaged_lsn));
    }
    // Only below the durable point is the end a damage the open must report.
    EXPECT_EQ(on_damage, c.durable);
    EXPECT_EQ(config_.file.use_count(), file_refs) << "a worker still holds the log file";
  }
}

// Buffers finish out of order: a later buffer can be durable behind a lost earlier one.
// The log continues at the gap; the stale messages behind it must never come back.
TEST_F(IterTest, MessagesPastAGapAreNeverReplayedAfterTheLogContinuesInto) {
  auto started = testing::start_log(config_, fs_, Snapshot{});
  ASSERT_TRUE(started.ok());
  std::unique_ptr<Log> log = std::move(*started);
  ASSERT_TRUE(write_raw(*log, 2, body_for(2, 50)).ok());
  ASSERT_TRUE(log->flush().ok());
  // Held open: its buffer cannot be written.
  testing::RawBody held_body(body_for(3, 100));
  auto held = log->reserve_message(MessageKind::InlineNode, 3, held_body, false);
  ASSERT_TRUE(held.ok());
  const Lsn gap = held->lsn();
  IoBufs& bufs = *log->iobufs();
  ASSERT_TRUE(bufs.maybe_seal(bufs.current(), bufs.current()->header.load(), false).ok());
  auto stale = write_raw(*log, 4, body_for(4, 100));
  ASSERT_TRUE(stale.ok());
  ASSERT_TRUE(write_raw(*log, 5, body_for(5, 30)).ok());
  ASSERT_TRUE(bufs.make_stable(stale->first, true).ok());  // written, behind the gap
  fs_.crash();
  ignore_result(held->abort());
  log.reset();

  config_ = testing::open_config(fs_, S);
  auto first = testing::recover(config_, fs_);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->items.size(), 1u);
  started = testing::start_log(config_, fs_, first->snapshot);
  ASSERT_TRUE(started.ok());
  log = std::move(*started);
  // Exactly the size of the lost message (108 bytes), so without the clearing the old
  // page 4 would follow it as a valid message.
  auto fresh = write_raw(*log, 6, body_for(6, 100));
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->first, gap);
  ASSERT_EQ(stale->first, gap + 108);  // page 4 would line up
  ASSERT_TRUE(log->flush().ok());
  log.reset();
  EXPECT_EQ(pids(), (std::vector<PageId>{2, 6}));
}

// Crash at random points, restart, write more, crash again. Every message that a flush
// reported durable survives every later crash; nothing that was lost ever comes back.
// Each trial draws from a seed of its own, which a failure names; TB_CRASH_SEED=<seed> runs
// that trial alone. (Write jobs still running at a crash can make a replay differ.)
TEST(LogCrash, RandomCrashesKeepWhatWasDurableAndNeverReplayStaleMessages) {
  for (const std::uint64_t seed : testing::crash_seeds(42, 6)) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " (replay with TB_CRASH_SEED=" << seed << ")");
    std::mt19937_64 rng(seed);
    io::FaultFs fs;
    RunningConfig config = testing::open_config(fs, S);
    struct Written {
      std::vector<std::uint8_t> body;
      bool blob;
    };
    std::map<PageId, Written> written;
    std::set<PageId> recovered_before;
    Snapshot snapshot;
    PageId next_pid = 2;
    for (int life = 0; life < 5; ++life) {
      SCOPED_TRACE(::testing::Message() << "life " << life);
      auto started = testing::start_log(config, fs, snapshot);
      ASSERT_TRUE(started.ok()) << started.error().debug();
      std::unique_ptr<Log> log = std::move(*started);
      std::set<PageId> durable, this_life;
      std::vector<PageId> completed;
      const int n = 20 + static_cast<int>(rng() % 80);
      const int crash_at = static_cast<int>(rng() % n);
      for (int i = 0; i < n; ++i) {
        const PageId pid = next_pid++;
        const bool blob = rng() % 20 == 0;
        auto body = body_for(pid, blob ? 1100 : 1 + rng() % 400);
        testing::RawBody raw(body);
        epoch::Guard pinned = epoch::pin();
        auto r = log->reserve_message(blob ? MessageKind::BlobNode : MessageKind::InlineNode, pid, raw, blob);
        ASSERT_TRUE(r.ok()) << r.error().debug();
        if (rng() % 8 == 0) {
          ASSERT_TRUE(r->abort().ok());
        } else {
          const std::size_t len = r->len();
          auto c = r->complete();
          ASSERT_TRUE(c.ok());
          testing::account(*log, pid, c->first, c->second, len);
          written[pid] = Written{body, blob};
          completed.push_back(pid);
          this_life.insert(pid);
        }
        if (rng() % 6 == 0) {
          IoBufs& bufs = *log->iobufs();
          ASSERT_TRUE(bufs.maybe_seal(bufs.current(), bufs.current()->header.load(), false).ok());
        }
        if (rng() % 10 == 0) {
          ASSERT_TRUE(log->flush().ok());
          durable.insert(completed.begin(), completed.end());
        }
        if (i == crash_at) break;
      }
      auto tear = rng() % 2 ? io::FaultFs::Tear::LastWrite : io::FaultFs::Tear::None;
      fs.crash(tear, rng() % 600);  // write jobs may still be running
      log.reset();

      config = testing::open_config(fs, S);
      auto recovered = testing::recover(config, fs);
      ASSERT_TRUE(recovered.ok()) << recovered.error().debug();
      std::set<PageId> now;
      Lsn last = -1;
      for (const LogItem& item : recovered->items) {
        EXPECT_GT(item.lsn, last);
        last = item.lsn;
        EXPECT_TRUE(now.insert(item.pid).second) << "replayed twice: " << item.pid;
        ASSERT_TRUE(written.contains(item.pid)) << "never completed: " << item.pid;
        EXPECT_TRUE(recovered_before.contains(item.pid) || this_life.contains(item.pid))
            << "stale message replayed: " << item.pid;
        const Written& w = written.at(item.pid);
        EXPECT_EQ(item.pointer.is_blob(), w.blob);
        if (w.blob) {
          auto blob = read_blob(fs, testing::kDbDir, item.pointer.blob_lsn());
          ASSERT_TRUE(blob.ok());
          EXPECT_EQ(blob->data, w.body);
        } else {
          auto read = testing::read_back(config, fs, item.pointer.offset(), item.lsn);
          ASSERT_TRUE(read.ok());
          EXPECT_EQ(read->body, w.body);
        }
      }
      for (PageId pid : recovered_before) EXPECT_TRUE(now.contains(pid)) << "lost after recovery: " << pid;
      for (PageId pid : durable) EXPECT_TRUE(now.contains(pid)) << "lost although durable: " << pid;
      recovered_before = now;
      snapshot = recovered->snapshot;
      // As the start does: a blob file whose message the crash lost would keep its lsn from
      // ever holding a blob again.
      ASSERT_TRUE(gc_blobs(config, snapshot.stable_lsn.value_or(0), fs).ok());
    }
  }
}

constexpr int kPowerLossSeeds = testing::trial_count(10, 40);

// Power loss on 1 KiB segments with many segment writes in flight: the disk keeps any
// subset of the unsynced pieces, and one segment's writes may still be on their way while
// later segments reach the disk. Every recovery succeeds, keeps what a flush vouched for
// and what earlier recoveries found, and replays nothing twice.
// TB_CRASH_SEED=<seed> runs that trial alone.
TEST(LogCrash, PowerLossWithSegmentsPersistedInAnyOrderNeverFailsTheRecovery) {
  constexpr std::uint64_t kSmall = 1024;
  for (const std::uint64_t seed : testing::crash_seeds(900, kPowerLossSeeds)) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " (replay with TB_CRASH_SEED=" << seed << ")");
    std::mt19937_64 rng(seed);
    io::FaultFs fs;
    RunningConfig config = testing::open_config(fs, kSmall);
    std::set<PageId> recovered_before;
    Snapshot snapshot;
    PageId next_pid = 2;
    for (int life = 0; life < 4; ++life) {
      SCOPED_TRACE(::testing::Message() << "life " << life);
      auto started = testing::start_log(config, fs, snapshot);
      ASSERT_TRUE(started.ok()) << started.error().debug();
      std::unique_ptr<Log> log = std::move(*started);
      std::set<PageId> durable, completed;
      const int n = 20 + static_cast<int>(rng() % 150);
      const int hold_at = rng() % 3 == 0 ? n : static_cast<int>(rng() % n);
      for (int i = 0; i < n; ++i) {
        if (i == hold_at) fs.hold_next_segment(testing::kDbDir / "db", kSmall);
        const PageId pid = next_pid++;
        const bool blob = rng() % 15 == 0;
        auto written = write_raw(*log, pid, body_for(pid, blob ? 300 : 1 + rng() % 200), blob);
        ASSERT_TRUE(written.ok()) << written.error().debug();
        completed.insert(pid);
        // Nothing waits for the disk once a segment is stalled: its write never completes.
        if (i < hold_at && rng() % 8 == 0) {
          ASSERT_TRUE(log->flush().ok());
          durable = completed;
        }
      }
      fs.crash_keeping_any(rng());
      log.reset();

      config = testing::open_config(fs, kSmall);
      auto recovered = testing::recover(config, fs);
      ASSERT_TRUE(recovered.ok()) << recovered.error().debug();
      std::set<PageId> now;
      for (const LogItem& item : recovered->items) {
        EXPECT_TRUE(now.insert(item.pid).second) << "replayed twice: " << item.pid;
      }
      for (PageId pid : recovered_before) EXPECT_TRUE(now.contains(pid)) << "lost after recovery: " << pid;
      for (PageId pid : durable) EXPECT_TRUE(now.contains(pid)) << "lost although durable: " << pid;
      recovered_before = now;
      snapshot = recovered->snapshot;
      ASSERT_TRUE(gc_blobs(config, snapshot.stable_lsn.value_or(0), fs).ok());
    }
  }
}

// ---- stress

#if defined(__SANITIZE_THREAD__)
constexpr int kStressEach = 1000;
#else
constexpr int kStressEach = 10000;
#endif

TEST(LogStressConcurrency, EveryCompletedMessageIsReadBackOnceInLsnOrder) {
  constexpr std::uint64_t kStressSegment = 64 * 1024;
  constexpr int kThreads = 8;
  io::FaultFs fs;
  // Durability is not under test here: no syncs, which the in-memory file system would
  // pay for with a copy of the whole file each.
  RunningConfig config = testing::open_config(fs, kStressSegment, true, true);
  auto started = testing::start_log(config, fs, Snapshot{});
  ASSERT_TRUE(started.ok());
  std::unique_ptr<Log> log = std::move(*started);

  struct Done {
    PageId pid;
    Lsn lsn;
    LogOffset lid;
    bool blob;
    bool aborted;
    std::uint32_t len;
  };
  std::vector<std::vector<Done>> done(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < kStressEach; ++i) {
        const PageId pid = static_cast<PageId>(t) * 1'000'000 + static_cast<PageId>(i);
        const bool blob = rng() % 100 == 0;
        const std::uint32_t len = blob ? 17000 : 1 + static_cast<std::uint32_t>(rng() % 600);
        testing::RawBody raw(body_for(pid, len));
        epoch::Guard pinned = epoch::pin();  // until the version is accounted
        auto r = log->reserve_message(blob ? MessageKind::BlobNode : MessageKind::InlineNode, pid, raw, blob);
        if (!r.ok()) {
          ADD_FAILURE() << r.error().debug();
          return;
        }
        const bool aborted = rng() % 10 == 0;
        Done d{pid, r->lsn(), r->pointer().offset(), blob, aborted, len};
        const std::size_t message_len = r->len();
        bool ok = aborted ? r->abort().ok() : r->complete().ok();
        if (!ok) ADD_FAILURE() << "finish failed";
        if (!aborted) testing::account(*log, pid, d.lsn, r->pointer(), message_len);
        done[t].push_back(d);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(log->flush().ok());
  IoBufs& bufs = *log->iobufs();
  EXPECT_TRUE(bufs.stable_lsn() == bufs.reserved_lsn() ||
              (bufs.stable_lsn() + 1) % static_cast<Lsn>(kStressSegment) == 0);
  EXPECT_GE(bufs.stable_lsn(), bufs.reserved_lsn());
  log.reset();

  std::map<Lsn, Done> by_lsn;
  for (auto& list : done) {
    for (auto& d : list) EXPECT_TRUE(by_lsn.emplace(d.lsn, d).second);
  }
  auto recovered = testing::recover(config, fs);
  ASSERT_TRUE(recovered.ok());
  std::size_t completed = 0;
  for (auto& [lsn, d] : by_lsn) completed += d.aborted ? 0 : 1;
  ASSERT_EQ(recovered->items.size(), completed);
  auto expected = by_lsn.begin();
  std::map<LogOffset, std::vector<std::uint8_t>> segments;
  auto segment_of = [&](LogOffset lid) -> const std::vector<std::uint8_t>& {
    LogOffset base = lid - lid % kStressSegment;
    auto it = segments.find(base);
    if (it == segments.end()) it = segments.emplace(base, testing::read_segment_bytes(config, lid)).first;
    return it->second;
  };
  for (const LogItem& item : recovered->items) {
    while (expected != by_lsn.end() && expected->second.aborted) {
      const Done& a = expected->second;
      auto read = read_message(segment_of(a.lid), a.lid - a.lid % kStressSegment, a.lid, a.lsn, config, fs);
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read->kind, LogRead::Kind::Canceled);
      ++expected;
    }
    ASSERT_NE(expected, by_lsn.end());
    const Done& d = expected->second;
    ASSERT_EQ(item.lsn, d.lsn);
    ASSERT_EQ(item.pid, d.pid);
    ASSERT_EQ(item.pointer.is_blob(), d.blob);
    if (!d.blob) {
      auto read = read_message(segment_of(d.lid), d.lid - d.lid % kStressSegment, d.lid, d.lsn, config, fs);
      ASSERT_TRUE(read.ok());
      ASSERT_EQ(read->body, body_for(d.pid, d.len));
    }
    ++expected;
  }
}

}  // namespace
}  // namespace vorl
