#include "pagecache/segment.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/threadpool.h"
#include "pagecache/blob_io.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::segment";
// An Inactive segment whose live share (live bytes per segment size, in whole percent) is
// this or less is drained: rewriting its few live pages frees a whole segment.
constexpr std::uint64_t kDrainLiveSharePercent = 50;
// The space rule: with more Inactive segments than this, and at least kSpaceRuleFreePercent
// of the segments free, the highest-numbered Inactive one is drained so the tail can go.
constexpr std::size_t kSpaceRuleMinInactive = 5;
constexpr std::size_t kSpaceRuleFreePercent = 50;

std::string cache_infos_debug(std::span<const CacheInfo> infos) {
  std::string out = "[";
  for (std::size_t i = 0; i < infos.size(); ++i) out += (i ? ", " : "") + infos[i].debug();
  return out + "]";
}

}  // namespace

SegmentAccountant::SegmentAccountant(RunningConfig config, io::FileSystem& fs, std::shared_ptr<SegmentCleaner> cleaner)
    : config_(std::move(config)), fs_(&fs), segment_size_(config_->segment_size), cleaner_(std::move(cleaner)) {}

SegmentAccountant::~SegmentAccountant() {
  for (auto& [offset, t] : pending_truncations_) {
    try {
      Result<void> r = t->wait();
      if (!r.ok()) VORL_ERROR(kTarget, "failed to shrink file: {}", r.error().display());
    } catch (const Fatal& f) {
      // A destructor is no thread boundary: report here instead of terminating.
      VORL_ERROR(kTarget, "{}", f.text());
    }
  }
}

Segment& SegmentAccountant::segment_at(std::size_t idx) {
  if (idx >= segments_.size()) segments_.resize(idx + 1);
  return segments_[idx];
}

Lsn SegmentAccountant::normalize(Lsn lsn) const noexcept {
  const Lsn s = static_cast<Lsn>(segment_size_);
  return lsn - (lsn % s);
}

Result<LogOffset> SegmentAccountant::next(Lsn lsn) {
  const Lsn s = static_cast<Lsn>(segment_size_);
  if (lsn % s != 0) fatal(fatal_texts::kUnalignedLsnProvidedNext);
  VORL_TRACE(kTarget, "evaluating free list {} in SA::next", offsets_debug(free_));

  LogOffset offset;
  if (!free_.empty()) {
    offset = *free_.begin();
    free_.erase(free_.begin());
  } else {
    // Offsets at or above the tip are about to be used again: their truncations must be
    // done first, or a late truncation would cut off the new segment.
    std::vector<std::shared_ptr<PendingTruncation>> waits;
    for (auto it = pending_truncations_.lower_bound(tip_); it != pending_truncations_.end();) {
      waits.push_back(std::move(it->second));
      it = pending_truncations_.erase(it);
    }
    for (auto& t : waits) {
      Result<void> r = t->wait();
      if (!r.ok()) {
        VORL_ERROR(kTarget, "failed to shrink file: {}", r.error().display());
        return std::move(r).error();
      }
    }
    VORL_TRACE(kTarget, "advancing file tip from {} to {}", tip_, tip_ + segment_size_);
    offset = tip_;
    tip_ += segment_size_;
  }

  std::size_t idx = offset / segment_size_;
  segment_at(idx).free_to_active(lsn);
  ordering_[lsn] = offset;

  VORL_DEBUG(kTarget, "segment accountant returning offset: {} for lsn {} on deck: {}", offset, lsn,
             offsets_debug(free_));
  if (lsn < static_cast<Lsn>(offset)) fatal(fmt::format(fatal_texts::kLsnAlwaysGreaterThan, lsn, offset));
  return offset;
}

void SegmentAccountant::mark_link(PageId pid, const CacheInfo& cache_info) {
  VORL_TRACE(kTarget, "mark_link pid {} at cache info {}", pid, cache_info.debug());
  std::size_t idx = cache_info.pointer.offset() / segment_size_;
  Segment& seg = segment_at(idx);
  Lsn normalized = normalize(cache_info.lsn);
  Lsn actual = seg.base_lsn();
  if (actual != normalized) {
    fatal(fmt::format(fatal_texts::kSegmentSomehowReusedTime, normalized, actual));
  }
  // Sized at the segment's first version rather than when the log rolls into it: the roll
  // holds up every writer, and zeroing a table of some thousand ids took most of it.
  if (seg.pids.empty()) seg.pids.reserve(typical_pids_);
  seg.insert_pid(pid, normalized, cache_info.log_size);
}

void SegmentAccountant::remove_blob_in(std::size_t idx, Lsn blob_lsn, Lsn replacement_lsn) {
  Segment& seg = segment_at(idx);
  switch (seg.state) {
    case Segment::State::Active:
      if (seg.deferred_rm_blob.emplace(blob_lsn, replacement_lsn).second) ++deferred_blobs_;
      break;
    case Segment::State::Inactive:
    case Segment::State::Draining:
      VORL_TRACE(kTarget,
                 "directly removing blob {} that was referred-to in a segment that has already been marked as Inactive "
                 "or Draining.",
                 blob_lsn);
      remove_blob(*fs_, database_dir(*config_.inner), blob_lsn);
      break;
    case Segment::State::Free: fatal(fatal_texts::kRemoveBlobCalledFree);
  }
}

Result<void> SegmentAccountant::mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old_cache_infos,
                                             const CacheInfo& new_cache_info) {
  mark_link(pid, new_cache_info);
  Lsn normalized = normalize(lsn);
  VORL_TRACE(kTarget, "mark_replace pid {} from cache infos {} to cache info {} with lsn {}", pid,
             cache_infos_debug(old_cache_infos), new_cache_info.debug(), normalized);

  std::size_t new_idx = new_cache_info.pointer.offset() / segment_size_;
  segment_at(new_idx);
  // A rewrite that only moves a blob's pointer keeps its blob file; any other new version
  // (a replace of a blob-only page included) leaves the old blob unreferenced.
  auto keeps = [&](const CacheInfo& old) {
    return new_cache_info.pointer.is_blob() && new_cache_info.pointer.blob_lsn() == old.pointer.blob_lsn();
  };

  // Bytes per segment, lowest segment first. A page's versions lie in a few segments and
  // are at most a consolidation's worth, so the totals live on the stack on this path of
  // every replace (a longer list, from a recovered page, spills to the heap).
  using Total = std::pair<std::size_t, std::uint64_t>;
  constexpr std::size_t kInlineTotals = 16;
  std::array<Total, kInlineTotals> inline_totals;
  std::vector<Total> spilled;
  Total* totals = inline_totals.data();
  if (old_cache_infos.size() > kInlineTotals) {
    spilled.resize(old_cache_infos.size());
    totals = spilled.data();
  }
  std::size_t n_totals = 0;
  for (const CacheInfo& old : old_cache_infos) {
    if (old.pointer.is_blob() && !keeps(old)) {
      VORL_TRACE(kTarget, "queueing blob removal for {} in our own segment", old.pointer.debug());
      remove_blob_in(new_idx, old.pointer.blob_lsn(), new_cache_info.lsn);
    }
    std::size_t idx = old.pointer.offset() / segment_size_;
    segment_at(idx);
    Total* end = totals + n_totals;
    Total* it = std::find_if(totals, end, [&](const Total& t) { return t.first == idx; });
    if (it == end) {
      totals[n_totals++] = Total{idx, old.log_size};
    } else {
      it->second += old.log_size;
    }
  }
  std::sort(totals, totals + n_totals);
  for (std::size_t i = 0; i < n_totals; ++i) {
    segments_[totals[i].first].remove_pid(pid, normalized, totals[i].second);
    VORL_TRY(possibly_clean_or_free_segment(totals[i].first, new_cache_info.lsn));
  }
  return {};
}

Result<void> SegmentAccountant::possibly_clean_or_free_segment(std::size_t idx, Lsn lsn) {
  const LogOffset segment_start = idx * segment_size_;
  Segment& seg = segment_at(idx);

  if (seg.is_inactive() && seg.rss * 100 / segment_size_ <= kDrainLiveSharePercent) {
    VORL_TRACE(kTarget, "SA inserting {} into to_clean from possibly_clean_or_free_segment", segment_start);
    cleaner_->add_pids(segment_start, seg.inactive_to_draining(lsn));
  }

  if (seg.is_free()) fatal(fatal_texts::kCalledLsnSegmentFree);
  if (seg.is_draining() && seg.replaced_pids == seg.max_pids) {
    Lsn segment_lsn = seg.lsn;
    Lsn replacement = seg.draining_to_free(lsn);
    auto it = ordering_.find(replacement);
    if (it != ordering_.end()) {
      Segment& holder = segment_at(it->second / segment_size_);
      if (holder.is_active()) {
        VORL_TRACE(kTarget, "deferring free of segment {} in possibly_clean_or_free_segment", segment_start);
        holder.defer_free_lsn(segment_lsn);
        return {};
      }
      if (replacement > max_stabilized_lsn_) fatal(fatal_texts::kAssertReplacementLsnSelfMax);
    }
    VORL_TRY(free_segment(segment_start));
  }
  return {};
}

Result<void> SegmentAccountant::free_segment(LogOffset offset) {
  VORL_DEBUG(kTarget, "freeing segment {}", offset);
  VORL_TRACE(kTarget, "free list before free {}", offsets_debug(free_));
  cleaner_->remove_pids(offset);

  std::size_t idx = offset / segment_size_;
  Segment& seg = segment_at(idx);
  if (offset >= tip_) {
    fatal(fmt::format(fatal_texts::kFreedSegmentAboveCurrent, offset, tip_));
  }
  if (!seg.is_free()) fatal(fatal_texts::kAssertSelfSegmentsIdxFree);
  if (free_.contains(offset)) fatal(fatal_texts::kDoubleFreeSegmentOccurred);

  free_.insert(offset);
  if (seg.previous_lsn) {
    VORL_TRACE(kTarget, "removing segment {} with lsn {} from ordering", offset, *seg.previous_lsn);
    ordering_.erase(*seg.previous_lsn);
  }

  // Cut free segments off the file's end, always keeping one on the free list so that a
  // segment just freed at the end is not cut off and grown again at once.
  while (tip_ != 0 && free_.size() > 1 && free_.contains(tip_ - segment_size_)) {
    LogOffset last = tip_ - segment_size_;
    free_.erase(last);
    VORL_TRACE(kTarget, "asynchronously truncating file to length {}", last);
    if (last % segment_size_ != 0) fatal(fatal_texts::kNewLengthUnaligned);
    tip_ = last;
    if (pending_truncations_.contains(last)) {
      fatal(fmt::format(fatal_texts::kSomehowSegmentTruncatedBefore, last));
    }
    auto truncation = std::make_shared<PendingTruncation>(config_, last, truncation_order_);
    auto submitted = spawn_job([truncation] { truncation->run_if_unclaimed(); });
    if (!submitted.ok()) return std::move(submitted).error();
    pending_truncations_.emplace(last, std::move(truncation));
  }
  return {};
}

Result<void> SegmentAccountant::stabilize(Lsn stable_lsn) {
  const Lsn s = static_cast<Lsn>(segment_size_);
  const Lsn normalized = (stable_lsn / s - 1) * s;
  VORL_TRACE(kTarget, "stabilize({}), normalized: {}, last: {}", stable_lsn, normalized, max_stabilized_lsn_);
  if (max_stabilized_lsn_ >= normalized) {
    VORL_TRACE(kTarget, "expected stabilization lsn {} to be greater than the previous value of {}", normalized,
               max_stabilized_lsn_);
    return {};
  }
  std::vector<Lsn> to_deactivate;
  for (auto it = ordering_.upper_bound(max_stabilized_lsn_); it != ordering_.end() && it->first <= normalized; ++it) {
    to_deactivate.push_back(it->first);
  }
  max_stabilized_lsn_ = normalized;
  for (Lsn lsn : to_deactivate) VORL_TRY(deactivate_segment(lsn));
  return {};
}

std::vector<Lsn> SegmentAccountant::take_replaced_blobs(Lsn stable_lsn) {
  std::vector<Lsn> out;
  if (deferred_blobs_ == 0) return out;
  // Segments above the last deactivated one: the Active ones among them hold the waits.
  for (auto it = ordering_.upper_bound(max_stabilized_lsn_); it != ordering_.end(); ++it) {
    Segment& seg = segment_at(it->second / segment_size_);
    if (!seg.is_active()) continue;
    for (auto b = seg.deferred_rm_blob.begin(); b != seg.deferred_rm_blob.end();) {
      if (b->second > stable_lsn) {
        ++b;
        continue;
      }
      VORL_TRACE(kTarget, "blob {} is replaced by a durable version at lsn {}", b->first, b->second);
      out.push_back(b->first);
      b = seg.deferred_rm_blob.erase(b);
    }
  }
  deferred_blobs_ -= out.size();
  return out;
}

Result<void> SegmentAccountant::deactivate_segment(Lsn lsn) {
  auto found = ordering_.find(lsn);
  if (found == ordering_.end()) fatal(fatal_texts::kNoEntryFoundKey);
  const LogOffset offset = found->second;
  const std::size_t idx = offset / segment_size_;
  VORL_TRACE(kTarget, "deactivating segment with lid {} lsn {}: {}", offset, lsn, segment_at(idx).debug());

  std::set<Lsn> can_free;
  if (segments_[idx].is_active()) {
    deferred_blobs_ -= segments_[idx].deferred_rm_blob.size();
    can_free = segments_[idx].active_to_inactive(lsn, *fs_, database_dir(*config_.inner));
    typical_pids_ = segments_[idx].max_pids;
  }
  for (Lsn y : can_free) {
    auto it = ordering_.find(y);
    if (it == ordering_.end()) fatal(fatal_texts::kNoEntryFoundKey);
    if (it->second == offset) fatal(fatal_texts::kAssertSegmentLidLid);
    VORL_TRY(free_segment(it->second));
  }
  VORL_TRY(possibly_clean_or_free_segment(idx, lsn));

  // Space rule: when many segments are free, drain the highest-numbered Inactive one so
  // that the file's tail can be cut off. Only segments within the file count, and only a
  // segment with a free one below it is drained, so its pages move down: segments cut off
  // the end stay in the table as Free, and counting them (or moving pages up into a hole)
  // drained full segments one after another for ever, rewriting an idle database.
  const std::size_t in_file = std::min<std::size_t>(segments_.size(), tip_ / segment_size_);
  std::size_t n_free = 0, n_inactive = 0;
  std::optional<std::size_t> first_free, last_inactive;
  for (std::size_t i = 0; i < in_file; ++i) {
    if (segments_[i].is_free()) {
      ++n_free;
      if (!first_free) first_free = i;
    }
    if (segments_[i].is_inactive()) {
      ++n_inactive;
      last_inactive = i;
    }
  }
  if (n_inactive > kSpaceRuleMinInactive && n_free * 100 / (n_free + n_inactive + 1) >= kSpaceRuleFreePercent &&
      *first_free < *last_inactive) {
    std::size_t i = *last_inactive;
    cleaner_->add_pids(i * segment_size_, segments_[i].inactive_to_draining(lsn));
  }
  return {};
}

Result<void> SegmentAccountant::apply(const AccountingOp& op) {
  if (op.kind == AccountingOp::Kind::Link) {
    mark_link(op.pid, op.new_cache_info);
    return {};
  }
  return mark_replace(op.pid, op.lsn, op.old_cache_infos, op.new_cache_info);
}

Result<void> SegmentAccountant::wait_for_truncations() {
  auto pending = std::move(pending_truncations_);
  pending_truncations_.clear();
  for (auto& [offset, t] : pending) {
    Result<void> r = t->wait();
    if (!r.ok()) return std::move(r).error();
  }
  return {};
}

}  // namespace vorl
