#pragma once
// Reading the log's segments ahead of a scan: pool workers read the next few segments
// whole, each into a buffer of its own, and verify the checksums of their messages, while
// the scan decodes and applies the current one. The checksums dominate a replay, and one
// thread alone goes over them at only about the speed of the file reads.
//
// A read ahead decides nothing. It does the reads that the scan would do, in the same order
// (the segment header, then the whole segment), and keeps their outcomes, errors included;
// the scan consumes them when it reaches that segment and draws every conclusion itself,
// exactly as if it had read there and then. What a worker found about a checksum is only
// the fact "the message at this offset of these very bytes checks out" (see
// verified_messages), which spares the scan decoding and checksumming it again. A segment the scan
// never reaches is read for nothing: its outcome, a failed read included, is dropped.
//
// Readers: a few pool jobs, started with the first take, each claiming the next segment not
// yet claimed, in order, until the list ends or the read ahead stops. A job per segment
// cost more than its checksums, as every submission takes the queue's lock and wakes a
// worker.
// A segment that no reader has claimed when the scan wants it is read by the scan itself,
// so the scan never waits for a worker that the pool has not started.
//
// A scan that follows another over the same segments of the unchanged file (recovery reads
// the log's tail to find its end, then replays the whole log) can be told how far in each
// segment the first one verified the messages; those are then framed again but not
// checksummed again.
//
// Memory: a reader claims a segment only while fewer than `depth` segments are read or
// being read ahead of the one the scan takes next; buffers are reused and never zeroed
// (each read overwrites what it keeps). All of them are allocated up front, on the scan's
// thread: a reader's allocations would come from its pool thread's own allocator arena,
// rarely the one that freed the buffers of an earlier scan, and the first touch of pages
// never used before costs more than reading a segment into them.
//
// Protocol (everything in State under its mutex): `claimed` only grows; `taken` (the scan's
// position) only grows; a reader waits on `room` for claimed < taken + depth, the scan waits
// on `ready` for its segment's outcome. stop() sets `stopping`, wakes the readers, waits until
// none is inside a read (`reading` == 0) and drops the file reference, so once the scan is
// over no worker still holds the log file (a failed open leaves it, and its lock, free). A
// reader job that starts after that finds `stopping` and ends without touching anything.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "pagecache/header.h"
#include "platform/file.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

// One segment as read from the file: the outcome of the header read, then of the read of
// the whole segment (not attempted when the header read failed, as the scan stops there).
struct SegmentRead {
  LogOffset lid = 0;
  std::optional<DbError> header_error;
  std::array<std::uint8_t, SEG_HEADER_LEN> header{};
  std::optional<DbError> body_error;
  std::unique_ptr<std::uint8_t[]> buf;  // segment_size bytes, `len` of them read
  std::size_t len = 0;
  std::vector<VerifiedMessage> verified;  // verified_messages of the bytes read
};

class SegmentReadahead {
 public:
  // At most this many bytes of segments read ahead, and between these many segments. Twice
  // what the readers have in flight: more only made a first open in a process touch more
  // new pages, each dearer than the read that fills it, without replaying any faster.
  static constexpr std::uint64_t kBytesAhead = 4 * 1024 * 1024;
  static constexpr std::size_t kMinDepth = 1;
  static constexpr std::size_t kMaxDepth = 16;
  // Reader jobs: well below the pool's permanent workers.
  static constexpr std::size_t kReaders = 4;

  // Reads ahead the segments at `lids`, in this order, as the scan takes them.
  SegmentReadahead(std::shared_ptr<io::File> file, std::uint64_t segment_size, std::vector<LogOffset> lids);
  ~SegmentReadahead();
  SegmentReadahead(SegmentReadahead&& other) noexcept;
  SegmentReadahead& operator=(SegmentReadahead&& other) noexcept;
  SegmentReadahead(const SegmentReadahead&) = delete;
  SegmentReadahead& operator=(const SegmentReadahead&) = delete;

  // The segment at `lid`: when it is the next one of the list, as read ahead (waited for
  // when a reader is on it) or read here; otherwise the read ahead stops and it is read here.
  SegmentRead take(LogOffset lid);
  // Segment offset -> the end of its messages that an earlier scan verified (see above).
  // Only before the first take.
  void trust_checked(std::map<LogOffset, std::uint32_t> checked);
  // Hands back the buffer of a segment the scan is done with, for a later read.
  void recycle(std::unique_ptr<std::uint8_t[]> buf);
  // Stops the readers, waits for the reads in progress and drops every outcome.
  void stop() noexcept;

  struct State;

 private:
  void start_readers();
  // A read of `lid` by the scan itself, outside the read ahead.
  SegmentRead read_here(LogOffset lid);

  std::shared_ptr<io::File> file_;  // the scan's own, for the reads it does itself
  std::uint64_t segment_size_;
  std::shared_ptr<State> state_;
  bool started_ = false;
};

// Reads the segment at `lid` as a scan would, into `buf` (segment_size bytes), and verifies
// what it read. The work of a reader.
SegmentRead read_segment_whole(io::File& file, LogOffset lid, std::uint64_t segment_size,
                               std::unique_ptr<std::uint8_t[]> buf, std::uint32_t checked_below = 0);

// The end of the messages `read` verified: every message of its chain that begins below it.
std::uint32_t verified_end(const SegmentRead& read) noexcept;

}  // namespace vorl
