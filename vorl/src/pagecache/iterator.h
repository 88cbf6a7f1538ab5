#pragma once
// Reading the log back at start: the parallel scan of segment headers, the valid end of
// the log (torn tails), and LogIter, which yields the logged page operations in lsn order.
//
// Two kinds of failure are kept apart. What the log holds can end it: a bad checksum, a
// zeroed or unwritten region, a torn or missing segment, the end of the file; iteration
// then stops, the caller learns where from cur_lsn() and why from ended_on_damage(). A read
// that fails (any Io error of the file, whatever its code) is not the log's content: it is
// returned, and the open fails, so intact data that could not be read is never mistaken
// for the end of the log (and never zeroed).
//
// The durable point: every byte up to the highest stable lsn that a segment header (or the
// snapshot) records was on disk before that was written. A message below it that does not
// read back is damage, never a torn tail. A sealed segment counts as durable to its last
// byte, past its Cap message and padding, so covered_end() counts those as read.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/config.h"
#include "pagecache/page.h"
#include "pagecache/segment_readahead.h"
#include "platform/file.h"
#include "vorl/disk_pointer.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

// One logged page operation.
struct LogItem {
  LogKind kind;
  PageId pid;
  Lsn lsn;
  DiskPtr pointer;
  std::uint64_t len;  // header + body of the message
};

class LogIter {
 public:
  // Visits `segments` (base lsn -> offset) lowest lsn first. `max_lsn` is the highest lsn
  // at which a message may start; with `skip_corrupt_segments` an unreadable message ends
  // only its segment.
  LogIter(RunningConfig config, std::map<Lsn, LogOffset> segments, std::optional<Lsn> max_lsn,
          bool skip_corrupt_segments, io::FileSystem& fs = io::real_fs());

  // The next item; none once the log has ended; the error of a read that failed.
  Result<std::optional<LogItem>> next();

  // Blob pointers at or below `lsn` are yielded without reading their blob files (the
  // caller checks the ones it keeps); above it a blob is read, and a missing one skipped.
  void read_blobs_above(Lsn lsn) noexcept { blobs_read_above_ = lsn; }

  // The last lsn of the log read so far: the end of the last whole message, or of the
  // last segment whose Cap (or too small a rest to hold a message) was reached; -1 before.
  Lsn covered_end() const noexcept { return covered_end_; }
  // Whether the iteration ended at bytes that do not read back as a message (a bad
  // checksum or header, zeros, a torn segment header, a damaged blob), rather than at the
  // end of the segments, at max_lsn or before a torn batch.
  bool ended_on_damage() const noexcept { return ended_on_damage_; }

  // The lsn of the next message to read: where the log ended once next() returned none.
  std::optional<Lsn> cur_lsn() const noexcept { return cur_lsn_; }
  std::optional<Lsn> max_lsn() const noexcept { return max_lsn_; }
  // The offset of the last segment loaded: with cur_lsn() - 1 as the recovered stable lsn,
  // the segment the log continues in.
  std::optional<LogOffset> last_segment_offset() const noexcept { return last_segment_lid_; }
  // The offset of the segment being read now; none between segments and once ended.
  std::optional<LogOffset> segment_offset() const noexcept { return segment_lid_; }
  // Segment offset -> the end of the messages verified in it, for each segment loaded.
  const std::map<LogOffset, std::uint32_t>& checked_extents() const noexcept { return checked_; }
  // Takes what another iteration over the same, unchanged file verified (its
  // checked_extents()), so as not to checksum those messages again. Only before next().
  void trust_checked(std::map<LogOffset, std::uint32_t> checked) { readahead_.trust_checked(std::move(checked)); }

  // The segments not loaded yet (base lsn -> offset).
  const std::map<Lsn, LogOffset>& remaining_segments() const noexcept { return segment_iter_; }

  // Where an earlier scan of the same tail found the log to end (see recovery_log_iter):
  // this iteration ends there too unless a torn batch stops it before, so the rest of that
  // segment can be cleared while it runs.
  struct End {
    Lsn cur_lsn;        // the lsn just past the last whole message
    LogOffset segment;  // the offset of the segment that holds it
  };
  std::optional<End> expected_end() const noexcept { return expected_end_; }
  void expect_end(End end) noexcept { expected_end_ = end; }

 private:
  // Loads the next segment; false when the log ends before it.
  Result<bool> read_segment();
  void end_segment_at_its_end() noexcept;
  void drop_segment() noexcept;
  // The message at `offset` of the segment as a worker verified it; none if it did not.
  const VerifiedMessage* verified_at(std::uint32_t offset) noexcept;

  RunningConfig config_;
  io::FileSystem* fs_;
  std::uint64_t segment_size_;
  std::optional<Lsn> max_lsn_;
  std::optional<Lsn> cur_lsn_;
  std::optional<LogOffset> segment_lid_;  // present while a segment is loaded
  std::optional<LogOffset> last_segment_lid_;
  std::map<Lsn, LogOffset> segment_iter_;
  // Reads the segments of segment_iter_ up to max_lsn ahead, in the order they are visited.
  SegmentReadahead readahead_;
  // The loaded segment's bytes (uninitialised past what was read: each read overwrites what
  // it keeps, and zeroing a segment's worth per segment cost as much as the read itself).
  SegmentRead segment_;
  std::size_t verified_next_ = 0;  // the first entry of segment_.verified not passed yet
  std::map<LogOffset, std::uint32_t> checked_;
  bool skip_corrupt_segments_;
  bool ended_ = false;
  bool ended_on_damage_ = false;
  Lsn covered_end_ = -1;
  std::optional<Lsn> blobs_read_above_;
  std::optional<End> expected_end_;

  // Goes on at `next`: what lies below it has been read.
  void move_to(Lsn next) noexcept {
    cur_lsn_ = next;
    covered_end_ = std::max(covered_end_, next - 1);
  }
};

struct SegmentScan {
  std::map<Lsn, LogOffset> ordering;
  Lsn max_header_stable_lsn;
  // The highest stable lsn a kept header records, -1 when none does: every byte up to it
  // was durable before that segment was begun.
  Lsn durable_lsn = -1;
};

// The valid end of the log's contiguous tail above the stable point.
struct TailEnd {
  Lsn end;          // the last lsn of the last whole valid message, -1 when none
  Lsn covered_end;  // the same, counting a reached Cap and padding (LogIter::covered_end)
  std::map<LogOffset, std::uint32_t> checked;  // LogIter::checked_extents of the tail's scan
  std::optional<LogOffset> end_segment;        // the offset of the segment that holds end + 1
};

// Reads every segment header on the worker pool; keeps those whose checksum holds and
// whose lsn is at least `min` (a normalised lsn).
Result<SegmentScan> scan_segment_headers(Lsn min, const RunningConfig& config);

// The last lsn of the last whole valid message of the contiguous tail above the stable
// point, or -1 when no segment could be loaded.
Result<Lsn> clean_tail_tears(Lsn max_header_stable_lsn, const std::map<Lsn, LogOffset>& ordering,
                             const RunningConfig& config, io::FileSystem& fs = io::real_fs());
Result<TailEnd> tail_end(Lsn max_header_stable_lsn, const std::map<Lsn, LogOffset>& ordering,
                         const RunningConfig& config, io::FileSystem& fs = io::real_fs());

// The iterator that recovery replays from the snapshot's stable lsn (0 when absent).
// A valid log that ends below what the segment headers record as durable is Corruption:
// durable data became unreadable, and nothing may be zeroed on the way to repair. The
// iterator stops at the first message that does not read back, in any segment; its
// caller fails the open when that lies below the log's valid end (see advance_snapshot).
Result<LogIter> recovery_log_iter(Lsn lsn, const RunningConfig& config, io::FileSystem& fs = io::real_fs());

}  // namespace vorl
