#pragma once
// Reading the log back at start: the parallel scan of segment headers, the valid end of
// the log (torn tails), and LogIter, which yields the logged page operations in lsn order.
//
// Two kinds of failure are kept apart. What the log holds can end it: a bad checksum, a
// zeroed or unwritten region, a torn or missing segment; iteration then stops and the
// caller learns where from cur_lsn(). An operating-system read error (EIO, EACCES, ...) is
// not the log's content: it is returned as Io, and the open fails, so intact data that
// could not be read is never mistaken for the end of the log (and never zeroed).
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/config.h"
#include "pagecache/page.h"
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

  // The next item; none once the log has ended; Io for an operating-system read error.
  Result<std::optional<LogItem>> next();

  // The lsn of the next message to read: where the log ended once next() returned none.
  std::optional<Lsn> cur_lsn() const noexcept { return cur_lsn_; }
  std::optional<Lsn> max_lsn() const noexcept { return max_lsn_; }
  // The offset of the last segment loaded: with cur_lsn() - 1 as the recovered stable lsn,
  // the segment the log continues in.
  std::optional<LogOffset> last_segment_offset() const noexcept { return last_segment_lid_; }
  // The offset of the segment being read now; none between segments and once ended.
  std::optional<LogOffset> segment_offset() const noexcept { return segment_lid_; }
  // The segments not loaded yet (base lsn -> offset).
  const std::map<Lsn, LogOffset>& remaining_segments() const noexcept { return segment_iter_; }

 private:
  Result<void> read_segment();

  RunningConfig config_;
  io::FileSystem* fs_;
  std::uint64_t segment_size_;
  std::optional<Lsn> max_lsn_;
  std::optional<Lsn> cur_lsn_;
  std::vector<std::uint8_t> segment_;
  std::optional<LogOffset> segment_lid_;  // present while a segment is loaded
  std::optional<LogOffset> last_segment_lid_;
  std::map<Lsn, LogOffset> segment_iter_;
  bool skip_corrupt_segments_;
  bool ended_ = false;
};

// Whether `e` is an operating-system I/O failure rather than a verdict on the log's bytes.
bool is_os_io_error(const DbError& e) noexcept;

struct SegmentScan {
  std::map<Lsn, LogOffset> ordering;
  Lsn max_header_stable_lsn;
  // The highest stable lsn a kept header records, -1 when none does: every byte up to it
  // was durable before that segment was begun.
  Lsn durable_lsn = -1;
};

// Reads every segment header on the worker pool; keeps those whose checksum holds and
// whose lsn is at least `min` (a normalised lsn).
Result<SegmentScan> scan_segment_headers(Lsn min, const RunningConfig& config);

// The last lsn of the last whole valid message of the contiguous tail above the stable
// point, or -1 when no segment could be loaded.
Result<Lsn> clean_tail_tears(Lsn max_header_stable_lsn, const std::map<Lsn, LogOffset>& ordering,
                             const RunningConfig& config, io::FileSystem& fs = io::real_fs());

// The iterator that recovery replays from the snapshot's stable lsn (0 when absent).
// A valid log that ends below what the segment headers record as durable is Corruption:
// durable data became unreadable, and nothing may be zeroed on the way to repair.
Result<LogIter> recovery_log_iter(Lsn lsn, const RunningConfig& config, io::FileSystem& fs = io::real_fs());

}  // namespace vorl
