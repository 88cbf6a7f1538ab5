#include "pagecache/segment.h"

#include <fmt/format.h>

#include <vector>

#include "platform/corruption.h"
#include "platform/fatal_texts.h"
#include "pagecache/parallel_io.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::segment";
// What a Free version counts against its segment: the largest message header.
constexpr std::uint64_t kFreeVersionLogSize = 32;

}  // namespace

Result<SegmentAccountant> SegmentAccountant::start(RunningConfig config, const Snapshot& snapshot,
                                                   std::shared_ptr<SegmentCleaner> cleaner, io::FileSystem& fs) {
  SegmentAccountant sa(std::move(config), fs, std::move(cleaner));
  VORL_TRY(sa.account_snapshot(snapshot));
  VORL_TRY(sa.free_unused_segments());
  sa.rebuild_ordering();
  VORL_DEBUG(kTarget, "SA starting with tip {} stable {} free {}", sa.tip_, sa.max_stabilized_lsn_,
             offsets_debug(sa.free_));
  return sa;
}

// One segment per started segment_size of the file; those holding the active segment or a
// version of the snapshot become Active.
Result<void> SegmentAccountant::account_snapshot(const Snapshot& snapshot) {
  const std::uint64_t s = segment_size_;
  VORL_TRY_ASSIGN(std::uint64_t file_len, config_.file->len());
  std::size_t n = file_len / s + (file_len % s != 0 ? 1 : 0);
  segments_.resize(n);

  if (snapshot.active_segment) {
    const LogOffset a = *snapshot.active_segment;
    std::size_t idx = a / s;
    if (idx == segments_.size()) segments_.emplace_back();
    if (idx >= segments_.size()) {
      VORL_ERROR(kTarget, "failed to properly initialize segments, suspected disk corruption");
      return DbError::corruption();
    }
    Lsn normalized = normalize(snapshot.stable_lsn.value_or(0));
    VORL_TRACE(kTarget, "setting segment for tip_lid {} to stable_lsn {}", a, normalized);
    if (segments_[idx].is_free()) {
      VORL_TRACE(kTarget, "(snapshot) recovering segment with base lsn {}", normalized);
      segments_[idx].free_to_active(normalized);
    }
  }

  for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
    const PageState& state = snapshot.pt[pid];
    if (const auto* present = state.get_if<PageState::Present>()) {
      VORL_TRY(account_recovered_version(pid, present->base.lsn, present->base.size, present->base.pointer.offset()));
      for (const VersionLocation& frag : present->frags) {
        VORL_TRY(account_recovered_version(pid, frag.lsn, frag.size, frag.pointer.offset()));
      }
    } else if (const auto* freed = state.get_if<PageState::Free>()) {
      VORL_TRY(account_recovered_version(pid, freed->lsn, kFreeVersionLogSize, freed->pointer.offset()));
    } else {
      fatal(fatal_texts::kTriedRecoverPagestate + state.debug());
    }
  }
  return {};
}

Result<void> SegmentAccountant::account_recovered_version(PageId pid, Lsn lsn, std::uint64_t size, LogOffset offset) {
  std::size_t idx = offset / segment_size_;
  VORL_TRACE(kTarget, "adding lsn: {} lid: {} sz: {} for pid {} to segment {} during SA recovery", lsn, offset, size,
             pid, idx);
  // A version past the end of the file is not on disk: the snapshot does not describe
  // this log, and growing the segment list over it would hide that.
  if (idx >= segments_.size()) {
    VORL_ERROR(kTarget, "snapshot places pid {} at lid {}, beyond the {} segments of the log file", pid, offset,
               segments_.size());
    return DbError::corruption();
  }
  Segment& seg = segments_[idx];
  Lsn normalized = normalize(lsn);
  if (seg.is_free()) {
    VORL_TRACE(kTarget, "(snapshot) recovering segment with base lsn {}", normalized);
    seg.free_to_active(normalized);
  }
  // Two versions that the snapshot and log place in one segment under different lsns:
  // the files do not describe one log.
  if (seg.lsn != normalized) {
    return corruption_found(fmt::format(fatal_texts::kInsertPidSpecifiedLsn, normalized, pid, seg.debug()));
  }
  seg.insert_pid(pid, normalized, size);
  return {};
}

// Frees every segment the snapshot left Free: cut off the tail where possible, else zeroed,
// so that no stale segment is ever replayed.
//
// The zeros are not synced here: they become durable with the log's next sync of this
// file, before anything written into a reused segment counts as durable. Until then a
// crash may leave any mix of stale and zero pages in these segments, and recovery reads
// neither: it only takes segments whose header lsn is at least the stable segment of the
// newest snapshot, and a Free segment lies below it (every segment at or above it is the
// active one, which is never Free, or one past the end of the log, which advance_snapshot
// zeroed and synced). A reused segment gets a header of its own, and stale messages behind
// its new ones carry another segment number: they end the log there like any torn tail.
Result<void> SegmentAccountant::free_unused_segments() {
  const std::uint64_t s = segment_size_;
  std::vector<LogOffset> free_offsets;
  for (std::size_t idx = 0; idx < segments_.size(); ++idx) {
    LogOffset segment_base = idx * s;
    if (segment_base >= tip_) {
      tip_ = segment_base + s;
      VORL_TRACE(kTarget, "raised self.tip to {} during SA initialization", tip_);
    }
    if (segments_[idx].is_free()) free_offsets.push_back(segment_base);
  }

  for (LogOffset offset : free_offsets) VORL_TRY(free_segment(offset));
  // The truncations finish before the zero fill, and only segments still below the tip
  // are zeroed: a zero fill must never grow the file again past a cut.
  VORL_TRY(wait_for_truncations());
  std::vector<std::uint8_t> zeros(s, 0);
  for (LogOffset offset : free_offsets) {
    if (offset >= tip_) continue;
    VORL_TRY(write_all_at(*config_.file, zeros, offset));
  }
  return {};
}

void SegmentAccountant::rebuild_ordering() {
  VORL_TRACE(kTarget, "initialized self.segments to {}", [&] {
    std::string out = "[";
    for (std::size_t i = 0; i < segments_.size(); ++i) out += (i ? ", " : "") + segments_[i].debug();
    return out + "]";
  }());
  for (std::size_t idx = 0; idx < segments_.size(); ++idx) {
    if (!segments_[idx].is_free()) ordering_[segments_[idx].lsn] = idx * segment_size_;
  }
  VORL_TRACE(kTarget, "initialized self.ordering to {}", ordering_debug(ordering_));

  if (!free_.empty() && *free_.rbegin() >= tip_) {
    fatal(fmt::format(fatal_texts::kExpectedRecoveredTipAbove, tip_, offsets_debug(free_)));
  }
}

}  // namespace vorl
