/*
 * Finds out at start where the log validly ends and reads its messages back in lsn order.
 * recovery_log_iter drives it: worker jobs collect segment headers into a map from base lsn to
 * offset, tail_end runs one LogIter over the gapless segments from the stable point up to find the
 * end, and a second LogIter, bounded by that end, is returned for the replay. Within LogIter,
 * next() loads segments through read_segment and moves cur_lsn_, whose remainder by the segment
 * size is the place in the loaded buffer.
 */
#include "pagecache/iterator.h"

#include <fmt/format.h>

#include "base/threadpool.h"
#include "pagecache/header.h"
#include "pagecache/logger.h"
#include "pagecache/parallel_io.h"
#include "pagecache/segment.h"
#include "platform/corruption.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::iterator";
// The start-up header scan's jobs: about the pool's permanent workers, each reading at
// least kMinHeadersPerJob headers (a submission, which takes the queue's lock and wakes a
// worker, costs about as much as that many 20-byte reads).
constexpr std::uint64_t kHeaderScanJobs = 8;
constexpr std::uint64_t kMinHeadersPerJob = 32;

LogKind log_kind_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::Free: return LogKind::Free;
    case MessageKind::Counter:
    case MessageKind::InlineMeta:
    case MessageKind::BlobMeta:
    case MessageKind::InlineNode:
    case MessageKind::BlobNode: return LogKind::Replace;
    case MessageKind::InlineLink:
    case MessageKind::BlobLink: return LogKind::Link;
    case MessageKind::Canceled:
    case MessageKind::Cap:
    case MessageKind::BatchManifest: return LogKind::Skip;
    case MessageKind::Corrupted: break;
  }
  VORL_DEBUG("vorl::pagecache", "encountered unexpected message kind byte {}", static_cast<unsigned>(kind));
  return LogKind::Corrupted;
}

// The offsets of the segments a scan may load: those at or below the highest lsn at which
// a message may start.
std::vector<LogOffset> segments_to_read(const std::map<Lsn, LogOffset>& segments, std::optional<Lsn> max_lsn) {
  std::vector<LogOffset> out;
  for (const auto& [lsn, lid] : segments) {
    // The bound is a start position, so a segment whose base equals max_lsn is still read: bases
    // 0, 1024, 2048 and 3072 with max_lsn 2048 give the first three offsets. read_segment stops by
    // the same test, which keeps its requests in step with the readahead.
    if (max_lsn && lsn > *max_lsn) break;
    out.push_back(lid);
  }
  return out;
}

}  // namespace

// ---- LogIter

LogIter::LogIter(RunningConfig config, std::map<Lsn, LogOffset> segments, std::optional<Lsn> max_lsn,
                 bool skip_corrupt_segments, io::FileSystem& fs)
    : config_(std::move(config)),
      fs_(&fs),
      segment_size_(config_->segment_size),
      max_lsn_(max_lsn),
      segment_iter_(std::move(segments)),
      readahead_(config_.file, segment_size_, segments_to_read(segment_iter_, max_lsn_)),
      skip_corrupt_segments_(skip_corrupt_segments) {}

// The cursor only moves forward, which suits next() since its offsets grow within a segment, so a
// whole segment costs one pass over the list. read_segment sets it back to 0 for the next one.
const VerifiedMessage* LogIter::verified_at(std::uint32_t offset) noexcept {
  const std::vector<VerifiedMessage>& verified = segment_.verified;
  while (verified_next_ < verified.size() && verified[verified_next_].offset < offset) ++verified_next_;
  return verified_next_ < verified.size() && verified[verified_next_].offset == offset ? &verified[verified_next_]
                                                                                      : nullptr;
}

Result<bool> LogIter::read_segment() {
  const Lsn s = static_cast<Lsn>(segment_size_);
  if (segment_iter_.empty()) {
    VORL_DEBUG(kTarget, "unable to load new segment: no segments remaining to iterate over");
    return false;
  }
  auto [lsn, lid] = *segment_iter_.begin();
  if (max_lsn_ && lsn > *max_lsn_) {
    VORL_DEBUG(kTarget, "unable to load new segment: next segment is above our configured max_lsn");
    return false;
  }
  if (lsn + s < cur_lsn_.value_or(0)) {
    fatal(fatal_texts::kCallerResponsibleProvidingSegments);
  }
  VORL_TRACE(kTarget, "LogIter::read_segment lsn: {} cur_lsn: {}", lsn,
             cur_lsn_ ? fmt::format("Some({})", *cur_lsn_) : std::string("None"));

  readahead_.recycle(std::move(segment_.buf));
  segment_ = readahead_.take(lid);
  verified_next_ = 0;
  checked_[lid] = verified_end(segment_);
  VORL_TRACE("vorl::pagecache::logger", "reading segment header at {}", lid);
  if (segment_.header_error) return std::move(*segment_.header_error);
  VORL_TRY_ASSIGN(SegmentHeader header, check_segment_header(segment_.header, lid));
  // next() answers a false from here with end(false), but that only adds to ended_on_damage_, so
  // the flag set here survives.
  const auto damaged = [&](const char* why) {
    VORL_DEBUG(kTarget, "unable to load new segment: {}", why);
    ended_on_damage_ = true;
    return false;
  };
  if (lid % segment_size_ != 0) {
    VORL_DEBUG(kTarget, "segment offset not divisible by segment length");
    return damaged("Corruption { at: None, bt: () }");
  }
  if (header.lsn % s != 0) {
    VORL_DEBUG(kTarget, "expected a segment header lsn that is divisible by the segment_size ({}) instead it was {}",
               segment_size_, header.lsn);
    return damaged("Corruption { at: None, bt: () }");
  }
  if (header.lsn != lsn) {
    VORL_DEBUG(kTarget, "segment header lsn ({}) != expected lsn ({})", header.lsn, lsn);
    return damaged("encountered torn segment");
  }
  VORL_TRACE(kTarget, "read segment header {}", header.debug());

  // Looked at only after the header has passed: a segment whose header is damaged or torn ends the
  // log, even if its body could not be read either.
  if (segment_.body_error) return std::move(*segment_.body_error);
  VORL_TRACE(kTarget, "setting stored segment buffer length to {} after read", segment_.len);

  // The position starts past the header, which also counts the header as covered: base 4096 raises
  // covered_end_ to 4095 + SEG_HEADER_LEN.
  move_to(header.lsn + static_cast<Lsn>(SEG_HEADER_LEN));
  segment_lid_ = lid;
  last_segment_lid_ = lid;
  segment_iter_.erase(segment_iter_.begin());
  return true;
}

void LogIter::drop_segment() noexcept {
  segment_lid_.reset();
  segment_.len = 0;
}

void LogIter::end_segment_at_its_end() noexcept {
  const Lsn s = static_cast<Lsn>(segment_size_);
  // Rounds up to the segment's last byte: size 1024 and position 5000 give 5000 - 904 + 1024 - 1 =
  // 5119. cur_lsn_ stays where it is, so if no segment follows, the log's end remains the last
  // message while covered_end_ takes in the Cap and the padding.
  if (segment_lid_ && cur_lsn_) covered_end_ = std::max(covered_end_, *cur_lsn_ - *cur_lsn_ % s + s - 1);
  drop_segment();
}

Result<std::optional<LogItem>> LogIter::next() {
  const Lsn s = static_cast<Lsn>(segment_size_);
  const auto end = [&](bool damage) {
    ended_ = true;
    ended_on_damage_ = ended_on_damage_ || damage;
    readahead_.stop();
    return std::optional<LogItem>{};
  };
  while (!ended_) {
    const Lsn c = cur_lsn_.value_or(0);
    const Lsn p = c % s;
    // Same limit as in write_to_log, which writes no Cap when less than MAX_MSG_HEADER_LEN
    // remains; with exactly that much left a message is still read.
    if (p > s - static_cast<Lsn>(MAX_MSG_HEADER_LEN)) {
      end_segment_at_its_end();  // too little room left for a message
    } else if (p < static_cast<Lsn>(SEG_HEADER_LEN)) {
      // Here the last message filled its segment, so the position already lies in the next one's
      // header. move_to has counted everything below it, and covered_end_ needs no raise. Before
      // the first load the position counts as 0 and takes this path too.
      drop_segment();
    }
    if (!segment_lid_) {
      VORL_TRY_ASSIGN(bool loaded, read_segment());
      if (!loaded) return end(false);
    }
    const Lsn cur = *cur_lsn_;
    if (max_lsn_ && cur > *max_lsn_) {
      VORL_DEBUG(kTarget, "hit max_lsn {} in iterator, stopping", *max_lsn_);
      return end(false);
    }
    const LogOffset lid = *segment_lid_ + static_cast<LogOffset>(cur % s);
    const bool read_blob = !blobs_read_above_ || cur > *blobs_read_above_;
    const MessageReadOptions options{read_blob, /*copy_body=*/false,
                                     verified_at(static_cast<std::uint32_t>(cur % s))};
    Result<LogRead> read = read_message(std::span<const std::uint8_t>(segment_.buf.get(), segment_.len),
                                        *segment_lid_, lid, cur, config_, *fs_, options);
    if (!read.ok()) {
      ended_ = true;
      readahead_.stop();
      VORL_DEBUG(kTarget, "failed to read log message at lid {} with expected lsn {} during iteration: {}", lid, cur,
                 read.error().display());
      return std::move(read).error();
    }
    LogRead& r = *read;
    switch (r.kind) {
      case LogRead::Kind::Inline:
        VORL_TRACE(kTarget, "read inline flush with header {} in LogIter::next", r.header.debug());
        move_to(cur + static_cast<Lsn>(r.len));
        return std::optional<LogItem>(
            LogItem{log_kind_of(r.header.kind), r.header.pid, cur, DiskPtr::inline_at(lid), r.len});
      case LogRead::Kind::Blob:
        VORL_TRACE(kTarget, "read blob flush in LogIter::next");
        move_to(cur + static_cast<Lsn>(r.len));
        return std::optional<LogItem>(
            LogItem{log_kind_of(r.header.kind), r.header.pid, cur, DiskPtr::blob_at(lid, r.blob_lsn), r.len});
      case LogRead::Kind::Canceled:
        VORL_TRACE(kTarget, "read zeroed in LogIter::next");
        move_to(cur + static_cast<Lsn>(r.len));
        continue;
      case LogRead::Kind::Cap:
        VORL_TRACE(kTarget, "read cap in LogIter::next");
        end_segment_at_its_end();
        continue;
      case LogRead::Kind::DanglingBlob:
        VORL_DEBUG(kTarget, "encountered dangling blob pointer at lsn {} ptr {}", cur, r.blob_lsn);
        move_to(cur + static_cast<Lsn>(r.len));
        continue;
      case LogRead::Kind::BatchManifest:
        // The batch is dropped whole, since stopping at the manifest yields none of the messages
        // after it. A manifest at 4200 with batch_end 4800 under max_lsn 4500 leaves cur_lsn_ at
        // 4200, so the log ends at 4199.
        if (max_lsn_ && *max_lsn_ < r.batch_end) {
          VORL_DEBUG(kTarget,
                     "cutting recovery short due to torn batch. required stable lsn: {} actual max possible lsn: {}",
                     r.batch_end, *max_lsn_);
          return end(false);
        }
        move_to(cur + static_cast<Lsn>(r.len));
        continue;
      case LogRead::Kind::EndOfLog:
        VORL_DEBUG(kTarget, "the log file ends inside the message at lid {} lsn {}", lid, cur);
        return end(true);
      case LogRead::Kind::Corrupted:
        VORL_TRACE(kTarget, "read corrupted msg in LogIter::next as lid {} lsn {}", lid, cur);
        if (skip_corrupt_segments_) {
          // covered_end_ is left alone, since the rest of the segment was not read; the next load
          // moves cur_lsn_ on.
          drop_segment();
          continue;
        }
        return end(true);
    }
  }
  return std::optional<LogItem>{};
}

// ---- start-up scan

Result<SegmentScan> scan_segment_headers(Lsn min, const RunningConfig& config) {
  const std::uint64_t s = config->segment_size;
  VORL_TRY_ASSIGN(std::uint64_t len, config.file->len());
  // A cut-off last segment counts if its header fits: size 1024 and length 5000 make 4 whole
  // segments, and the remaining 904 bytes add a fifth.
  const std::uint64_t count = len / s + (len % s >= SEG_HEADER_LEN ? 1 : 0);
  VORL_TRACE(kTarget, "file len: {} segment len {} segments: {}", len, s, count);

  // A job reads a run of headers: one per segment woke the pool's workers for every 20
  // bytes read, which cost more than the reads. A run stops at its first failure, which is
  // the scan's unless an earlier run failed.
  struct Run {
    std::vector<std::pair<LogOffset, SegmentHeader>> kept;
    std::optional<DbError> failure;
  };
  // An eighth of the headers, rounded up, but at least 32: 1000 segments give 8 jobs of 125, while
  // 100 give 4 jobs, the last with only 4 headers.
  const std::uint64_t per_job = std::max<std::uint64_t>(kMinHeadersPerJob, (count + kHeaderScanJobs - 1) / kHeaderScanJobs);
  std::vector<ResultCell<Run>> cells;
  cells.reserve(count / per_job + 1);
  for (std::uint64_t first = 0; first < count; first += per_job) {
    const std::uint64_t last = std::min(count, first + per_job);
    auto file = config.file;
    // Captured by value because a failed spawn further on makes the function return while earlier
    // jobs may still run.
    auto cell = spawn_job([file, first, last, s, min]() mutable {
      Run run;
      for (std::uint64_t i = first; i < last && !run.failure; ++i) {
        const LogOffset lid = i * s;
        Result<SegmentHeader> header = read_segment_header(*file, lid);
        // A read that fails is not a verdict on the segment: the scan fails instead of
        // quietly leaving intact data out of the log.
        if (!header.ok()) {
          run.failure = std::move(header).error();
          break;
        }
        VORL_TRACE(kTarget, "SA scanned header at lid {} during startup: {}", lid, header->debug());
        if (header->ok && header->lsn >= min) {
          // The top of the range is refused because later steps add the segment size to a base
          // lsn, which would overflow.
          if (header->lsn == INT64_MAX) {
            run.failure = corruption_found(fatal_texts::kAssertHeaderLsnLsnMAX);
          } else {
            run.kept.emplace_back(lid, *header);
          }
        } else {
          VORL_TRACE(kTarget, "not using segment at lid {}, ok: {} lsn: {} min lsn: {}", lid, header->ok, header->lsn,
                     min);
        }
      }
      // Let go of the file before the result is published: a failed open must leave
      // nothing holding it (and its lock) once its caller has seen every result.
      file.reset();
      return run;
    });
    if (!cell.ok()) return std::move(cell).error();
    cells.push_back(std::move(*cell));
  }

  // max_header_stable_lsn starts at min, so the tail is never sought below the caller's segment,
  // whereas durable_lsn keeps its -1 and rises only on what a header records. With no segments
  // kept, the durable check in recovery_log_iter thus cannot fail.
  SegmentScan scan{{}, min};
  std::optional<DbError> failure;
  // Cells are taken in file order and the first failure is kept, so the outcome does not depend on
  // which job finishes first. The failure is returned only after the loop, when every job has
  // given its result and let go of the file.
  for (auto& cell : cells) {
    std::optional<Run> run = std::move(cell).wait();
    if (!run) fatal(fatal_texts::kHeaderScanPoolCrashed);
    for (const auto& [lid, header] : run->kept) {
      scan.max_header_stable_lsn = std::max(scan.max_header_stable_lsn, header.max_stable_lsn);
      scan.durable_lsn = std::max(scan.durable_lsn, header.max_stable_lsn);
      // Two segments claiming one base lsn leave no way to tell here which belongs to the log, so
      // this counts as corruption.
      auto [it, inserted] = scan.ordering.emplace(header.lsn, lid);
      if (!inserted && it->second != lid && !failure) {
        failure = corruption_found(fmt::format(fatal_texts::kDuplicateSegmentLsn, header.lsn, it->second, lid));
      }
    }
    if (run->failure && !failure) failure = std::move(run->failure);
  }
  if (failure) return std::move(*failure);
  VORL_DEBUG(kTarget, "ordering before clearing tears: {}, max_header_stable_lsn: {}", ordering_debug(scan.ordering),
             scan.max_header_stable_lsn);
  return scan;
}

Result<TailEnd> tail_end(Lsn max_header_stable_lsn, const std::map<Lsn, LogOffset>& ordering,
                         const RunningConfig& config, io::FileSystem& fs) {
  const Lsn s = static_cast<Lsn>(config->segment_size);
  // Down to the base of the segment that holds the stable point: 5000 gives 4096 at size 1024. A
  // stable lsn of -1 gives 0.
  const Lsn lowest = std::max<Lsn>(0, max_header_stable_lsn - max_header_stable_lsn % s);
  Lsn expected = lowest;
  std::optional<Lsn> missing;
  std::map<Lsn, LogOffset> tail;
  for (auto it = ordering.lower_bound(lowest); it != ordering.end(); ++it) {
    // The first gap ends the tail: bases 4096, 5120 and 7168 keep the first two and set missing to
    // 6144. As max_lsn below, it makes a batch reaching past 6144 count as torn.
    if (it->first != expected) {
      VORL_DEBUG(kTarget, "failed to find expected segment at lsn {}, tear detected", expected);
      missing = expected;
      break;
    }
    tail.insert(*it);
    expected += s;
  }
  VORL_DEBUG(kTarget, "in clean_tail_tears, found missing item in tail: {} and we'll scan segments {} above lowest lsn {}",
             missing ? fmt::format("Some({})", *missing) : std::string("None"), ordering_debug(tail), lowest);

  LogIter iter(config, std::move(tail), missing, false, fs);
  iter.read_blobs_above(max_header_stable_lsn);
  while (true) {
    VORL_TRY_ASSIGN(std::optional<LogItem> item, iter.next());
    if (!item) break;
  }
  // cur_lsn() is the first position not read, so the log ends one before it; -1 stands for no
  // segment loaded.
  const Lsn end = iter.cur_lsn() ? *iter.cur_lsn() - 1 : -1;
  VORL_DEBUG(kTarget, "filtering out segments after detected tear at (lsn, lid) {}", end);
  // Everything below the tail's first lsn is the snapshot's or earlier segments': what a
  // header vouches for there needs no message in the tail.
  return TailEnd{end, std::max(iter.covered_end(), lowest - 1), iter.checked_extents(), iter.last_segment_offset()};
}

Result<Lsn> clean_tail_tears(Lsn max_header_stable_lsn, const std::map<Lsn, LogOffset>& ordering,
                             const RunningConfig& config, io::FileSystem& fs) {
  VORL_TRY_ASSIGN(TailEnd found, tail_end(max_header_stable_lsn, ordering, config, fs));
  return found.end;
}

Result<LogIter> recovery_log_iter(Lsn lsn, const RunningConfig& config, io::FileSystem& fs) {
  const Lsn s = static_cast<Lsn>(config->segment_size);
  // Replay starts at a segment's base, so for lsn 5000 at size 1024 the messages from 4096 on are
  // yielded too.
  const Lsn min = lsn - lsn % s;
  VORL_TRY_ASSIGN(SegmentScan scan, scan_segment_headers(min, config));
  VORL_TRY_ASSIGN(TailEnd tail, tail_end(scan.max_header_stable_lsn, scan.ordering, config, fs));
  const Lsn end = tail.end;
  // covered_end is compared, not end, because a full segment is stable to its last byte. With a
  // Cap at 5000 in the segment 4096-5119, end is 4999 and covered_end 5119; a durable lsn of 5119
  // is met only by the latter.
  if (tail.covered_end < scan.durable_lsn) {
    VORL_ERROR(kTarget, "the valid log ends at lsn {} below the durable lsn {} that the segment headers record",
               tail.covered_end, scan.durable_lsn);
    return DbError::corruption();
  }
  VORL_TRACE(kTarget,
             "trying to find the max stable tip for bounding batch manifests with segment iter {} of segments >= "
             "first_tip {}",
             scan.ordering.empty() ? std::string("None")
                                   : fmt::format("Some(({}, {}))", scan.ordering.rbegin()->first,
                                                 scan.ordering.rbegin()->second),
             end);
  VORL_TRACE(kTarget, "generated iterator over segments {} with lsn >= {}", ordering_debug(scan.ordering), min);
  std::map<Lsn, LogOffset> segments(scan.ordering.lower_bound(min), scan.ordering.end());
  // The map may hold segments beyond a gap, but end as max_lsn keeps them out. When end is -1
  // every base lies above it and the iterator yields nothing.
  LogIter iter(config, std::move(segments), end, false, fs);
  iter.read_blobs_above(scan.max_header_stable_lsn);
  // Nothing has written the file since the tail was read.
  iter.trust_checked(std::move(tail.checked));
  // The replay reads the same tail and stops where it ended (end is its max_lsn).
  if (tail.end_segment && end >= 0) iter.expect_end(LogIter::End{end + 1, *tail.end_segment});
  return iter;
}

}  // namespace vorl
