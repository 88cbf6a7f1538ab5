#include "pagecache/segment.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/threadpool.h"
#include "pagecache/blob_io.h"
#include "pagecache/parallel_io.h"
#include "pagecache/truncate_job.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::segment";
// What a Free version counts against its segment: the largest message header.
constexpr std::uint64_t kFreeVersionLogSize = 32;

template <typename Set>
std::string set_debug(const Set& set) {
  std::string out = "{";
  bool first = true;
  for (const auto& v : set) {
    out += fmt::format("{}{}", first ? "" : ", ", v);
    first = false;
  }
  return out + "}";
}

std::string cache_infos_debug(const std::vector<CacheInfo>& infos) {
  std::string out = "[";
  for (std::size_t i = 0; i < infos.size(); ++i) out += (i ? ", " : "") + infos[i].debug();
  return out + "]";
}

std::uint64_t checked_sub(std::uint64_t a, std::uint64_t b) {
  if (b > a) fatal(fatal_texts::kAttemptSubtractOverflow);
  return a - b;
}

// Segment state changes that carry no accountant context.

void segment_free_to_active(Segment& seg, Lsn lsn) {
  VORL_TRACE(kTarget, "setting Segment to Active with new lsn {}", lsn);
  if (!seg.is_free()) fatal(fatal_texts::kAssertSelfFree);
  seg = Segment{};
  seg.state = Segment::State::Active;
  seg.lsn = lsn;
}

std::set<PageId> inactive_to_draining(Segment& seg, Lsn lsn) {
  VORL_TRACE(kTarget, "setting Segment with lsn {} to Draining", lsn);
  if (!seg.is_inactive()) fatal(fatal_texts::kCalledInactiveDraining + seg.debug());
  if (lsn < seg.lsn) fatal(fatal_texts::kAssertLsnInactiveLsn);
  std::set<PageId> pids = seg.pids.to_set();
  seg.pids.clear();
  seg.rss = 0;
  seg.state = Segment::State::Draining;
  return pids;
}

Lsn draining_to_free(Segment& seg, Lsn lsn) {
  VORL_TRACE(kTarget, "setting Segment with lsn {} to Free", lsn);
  if (!seg.is_draining()) fatal(fatal_texts::kCalledDrainingFree + seg.debug());
  if (lsn < seg.lsn) fatal(fatal_texts::kAssertLsnOldLsn);
  Lsn replacement = seg.latest_replacement_lsn;
  Lsn old = seg.lsn;
  seg = Segment{};
  seg.previous_lsn = old;
  return replacement;
}

void defer_free_lsn(Segment& seg, Lsn lsn) {
  if (!seg.is_active()) fatal(fatal_texts::kCalledDeferFreeLsn + seg.debug());
  seg.can_free_upon_deactivation.insert(lsn);
}

void insert_pid(Segment& seg, PageId pid, Lsn lsn, std::uint64_t size) {
  if (!seg.is_active()) fatal(fatal_texts::kCalledInsertPid + seg.debug());
  if (lsn != seg.lsn) fatal(fmt::format(fatal_texts::kInsertPidSpecifiedLsn, lsn, pid, seg.debug()));
  seg.pids.insert(pid);
  seg.rss += size;
}

void remove_pid(Segment& seg, PageId pid, Lsn replacement_lsn, std::uint64_t size) {
  VORL_TRACE(kTarget, "removing pid {} at lsn {} from segment {}", pid, replacement_lsn, seg.debug());
  switch (seg.state) {
    case Segment::State::Active:
      if (seg.lsn > replacement_lsn) fatal(fatal_texts::kAssertActiveLsnReplacementLsn);
      if (replacement_lsn != seg.lsn) seg.deferred_replaced_pids.insert(pid);
      seg.deferred_replaced_rss += size;
      break;
    case Segment::State::Inactive:
      if (seg.lsn > replacement_lsn) fatal(fatal_texts::kAssertLsnReplacementLsn);
      if (replacement_lsn != seg.lsn) {
        seg.pids.erase(pid);
        seg.replaced_pids += 1;
      }
      seg.rss = checked_sub(seg.rss, size);
      break;
    case Segment::State::Draining:
      if (seg.lsn > replacement_lsn) fatal(fatal_texts::kAssertLsnReplacementLsn);
      if (replacement_lsn != seg.lsn) seg.replaced_pids += 1;
      break;
    case Segment::State::Free:
      fatal(fmt::format(fatal_texts::kCalledRemovePidSegment, pid));
  }
  if (replacement_lsn > seg.latest_replacement_lsn) seg.latest_replacement_lsn = replacement_lsn;
}

}  // namespace

std::string ordering_debug(const std::map<Lsn, LogOffset>& ordering) {
  std::string out = "{";
  bool first = true;
  for (const auto& [lsn, lid] : ordering) {
    out += fmt::format("{}{}: {}", first ? "" : ", ", lsn, lid);
    first = false;
  }
  return out + "}";
}

// ---- Segment

Lsn Segment::base_lsn() const {
  if (is_free()) fatal(fatal_texts::kCalledLsnSegmentFree);
  return lsn;
}

std::string Segment::debug() const {
  switch (state) {
    case State::Free:
      return fmt::format("Free(Free {{ previous_lsn: {} }})",
                         previous_lsn ? fmt::format("Some({})", *previous_lsn) : std::string("None"));
    case State::Active:
      return fmt::format(
          "Active(Active {{ lsn: {}, rss: {}, deferred_replaced_rss: {}, deferred_replaced_pids: {}, pids: {}, "
          "latest_replacement_lsn: {}, can_free_upon_deactivation: {}, deferred_rm_blob: {} }})",
          lsn, rss, deferred_replaced_rss, set_debug(deferred_replaced_pids), set_debug(pids.to_set()), latest_replacement_lsn,
          set_debug(can_free_upon_deactivation), set_debug(deferred_rm_blob));
    case State::Inactive:
      return fmt::format(
          "Inactive(Inactive {{ lsn: {}, rss: {}, pids: {}, max_pids: {}, replaced_pids: {}, "
          "latest_replacement_lsn: {} }})",
          lsn, rss, set_debug(pids.to_set()), max_pids, replaced_pids, latest_replacement_lsn);
    case State::Draining:
      return fmt::format(
          "Draining(Draining {{ lsn: {}, max_pids: {}, replaced_pids: {}, latest_replacement_lsn: {} }})", lsn,
          max_pids, replaced_pids, latest_replacement_lsn);
  }
  return {};
}

// ---- SegmentCleaner

void SegmentCleaner::add_pids(LogOffset offset, std::set<PageId> pids) {
  std::lock_guard lock(mutex_);
  if (!inner_.emplace(offset, std::move(pids)).second) fatal(fatal_texts::kAssertPrevNone);
}

void SegmentCleaner::remove_pids(LogOffset offset) {
  std::lock_guard lock(mutex_);
  inner_.erase(offset);
}

std::optional<std::pair<PageId, LogOffset>> SegmentCleaner::pop() {
  std::lock_guard lock(mutex_);
  auto it = inner_.begin();
  if (it == inner_.end()) return std::nullopt;
  if (it->second.empty()) {
    inner_.erase(it);
    return std::nullopt;
  }
  PageId pid = *it->second.begin();
  it->second.erase(it->second.begin());
  return std::make_pair(pid, it->first);
}

std::map<LogOffset, std::set<PageId>> SegmentCleaner::entries() const {
  std::lock_guard lock(mutex_);
  return inner_;
}

// ---- DeferredOps

DeferredOps::~DeferredOps() {
  Node* n = head_.exchange(nullptr, std::memory_order_acquire);
  while (n != nullptr) {
    Node* next = n->next;
    delete n;
    n = next;
  }
}

void DeferredOps::push(AccountingOp op) {
  Node* node = new Node{std::move(op), head_.load(std::memory_order_relaxed)};
  while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

std::vector<AccountingOp> DeferredOps::take() {
  Node* n = head_.exchange(nullptr, std::memory_order_acquire);
  std::vector<AccountingOp> out;
  while (n != nullptr) {
    out.push_back(std::move(n->op));
    Node* next = n->next;
    delete n;
    n = next;
  }
  return out;
}

// ---- PendingTruncation

namespace {

// Cuts the file to `len` unless it is already that short (an earlier, lower cut ran first).
Result<void> truncate_log_file(const RunningConfig& config, std::uint64_t len) {
  VORL_TRY_ASSIGN(std::uint64_t current, config.file->len());
  if (current <= len) return {};
  auto [filler, cell] = result_cell_pair<Result<void>>();
  truncate_job(TruncateJob{config, std::move(filler), len});
  std::optional<Result<void>> done = std::move(cell).wait();
  if (!done) fatal(fatal_texts::kTruncationPoolCrashed);
  return std::move(*done);
}

}  // namespace

bool PendingTruncation::run_if_unclaimed() {
  if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
  std::optional<Result<void>> r;
  try {
    std::lock_guard order(*order_);
    r.emplace(truncate_log_file(config_, len_));
    config_ = RunningConfig{};
  } catch (...) {
    // The claimer died: waiters must not sleep forever (one may hold the accountant lock).
    {
      std::lock_guard lock(mutex_);
      died_ = true;
    }
    done_cv_.notify_all();
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    outcome_.emplace(std::move(*r));
  }
  done_cv_.notify_all();
  return true;
}

Result<void> PendingTruncation::wait() {
  run_if_unclaimed();
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [&] { return outcome_.has_value() || died_; });
  if (died_) fatal(fatal_texts::kTruncationPoolCrashed);
  if (outcome_->ok()) return {};
  return outcome_->error().clone();
}

// ---- SegmentAccountant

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
  VORL_TRACE(kTarget, "evaluating free list {} in SA::next", set_debug(free_));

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
  segment_free_to_active(segment_at(idx), lsn);
  ordering_[lsn] = offset;

  VORL_DEBUG(kTarget, "segment accountant returning offset: {} for lsn {} on deck: {}", offset, lsn, set_debug(free_));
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
    fatal(fmt::format(fatal_texts::kSegmentSomehowReusedTime,
                      normalized, actual));
  }
  insert_pid(seg, pid, normalized, cache_info.log_size);
}

void SegmentAccountant::remove_blob_in(std::size_t idx, Lsn blob_lsn) {
  Segment& seg = segment_at(idx);
  switch (seg.state) {
    case Segment::State::Active:
      seg.deferred_rm_blob.insert(blob_lsn);
      break;
    case Segment::State::Inactive:
    case Segment::State::Draining:
      VORL_TRACE(kTarget,
                 "directly removing blob {} that was referred-to in a segment that has already been marked as Inactive "
                 "or Draining.",
                 blob_lsn);
      remove_blob(*fs_, database_dir(*config_.inner), blob_lsn);
      break;
    case Segment::State::Free:
      fatal(fatal_texts::kRemoveBlobCalledFree);
  }
}

Result<void> SegmentAccountant::mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_cache_infos,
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

  // Bytes per segment, lowest segment first; a page's versions lie in a few segments, so
  // a sorted small vector beats a map's node per segment on this path of every replace.
  std::vector<std::pair<std::size_t, std::uint64_t>> totals;
  totals.reserve(old_cache_infos.size());
  for (const CacheInfo& old : old_cache_infos) {
    if (old.pointer.is_blob() && !keeps(old)) {
      VORL_TRACE(kTarget, "queueing blob removal for {} in our own segment", old.pointer.debug());
      remove_blob_in(new_idx, old.pointer.blob_lsn());
    }
    std::size_t idx = old.pointer.offset() / segment_size_;
    segment_at(idx);
    auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == idx; });
    if (it == totals.end()) {
      totals.emplace_back(idx, old.log_size);
    } else {
      it->second += old.log_size;
    }
  }
  std::sort(totals.begin(), totals.end());
  for (const auto& [idx, total] : totals) {
    remove_pid(segments_[idx], pid, normalized, total);
    VORL_TRY(possibly_clean_or_free_segment(idx, new_cache_info.lsn));
  }
  return {};
}

Result<void> SegmentAccountant::possibly_clean_or_free_segment(std::size_t idx, Lsn lsn) {
  const LogOffset segment_start = idx * segment_size_;
  Segment& seg = segment_at(idx);

  if (seg.is_inactive() && seg.rss * 100 / segment_size_ < 51) {
    VORL_TRACE(kTarget, "SA inserting {} into to_clean from possibly_clean_or_free_segment", segment_start);
    cleaner_->add_pids(segment_start, inactive_to_draining(seg, lsn));
  }

  if (seg.is_free()) fatal(fatal_texts::kCalledLsnSegmentFree);
  if (seg.is_draining() && seg.replaced_pids == seg.max_pids) {
    Lsn segment_lsn = seg.lsn;
    Lsn replacement = draining_to_free(seg, lsn);
    auto it = ordering_.find(replacement);
    if (it != ordering_.end()) {
      Segment& holder = segment_at(it->second / segment_size_);
      if (holder.is_active()) {
        VORL_TRACE(kTarget, "deferring free of segment {} in possibly_clean_or_free_segment", segment_start);
        defer_free_lsn(holder, segment_lsn);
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
  VORL_TRACE(kTarget, "free list before free {}", set_debug(free_));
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

void SegmentAccountant::active_to_inactive(std::size_t idx, Lsn lsn, std::set<Lsn>& can_free) {
  Segment& seg = segments_[idx];
  VORL_TRACE(kTarget, "setting Segment with lsn {} to Inactive", lsn);
  if (!seg.is_active()) fatal(fatal_texts::kCalledActiveInactive + seg.debug());
  if (lsn < seg.lsn) fatal(fatal_texts::kAssertLsnActiveLsn);
  for (Lsn blob : seg.deferred_rm_blob) {
    VORL_TRACE(kTarget, "removing blob {} while transitioning segment lsn {} to Inactive", blob, seg.lsn);
    remove_blob(*fs_, database_dir(*config_.inner), blob);
  }
  Segment next;
  next.state = Segment::State::Inactive;
  next.lsn = seg.lsn;
  next.rss = checked_sub(seg.rss, seg.deferred_replaced_rss);
  next.max_pids = seg.pids.size();
  next.replaced_pids = seg.deferred_replaced_pids.size();
  next.latest_replacement_lsn = seg.latest_replacement_lsn;
  next.pids = std::move(seg.pids);
  can_free = std::move(seg.can_free_upon_deactivation);
  seg = std::move(next);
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

Result<void> SegmentAccountant::deactivate_segment(Lsn lsn) {
  auto found = ordering_.find(lsn);
  if (found == ordering_.end()) fatal(fatal_texts::kNoEntryFoundKey);
  const LogOffset offset = found->second;
  const std::size_t idx = offset / segment_size_;
  VORL_TRACE(kTarget, "deactivating segment with lid {} lsn {}: {}", offset, lsn, segment_at(idx).debug());

  std::set<Lsn> can_free;
  if (segments_[idx].is_active()) active_to_inactive(idx, lsn, can_free);
  for (Lsn y : can_free) {
    auto it = ordering_.find(y);
    if (it == ordering_.end()) fatal(fatal_texts::kNoEntryFoundKey);
    if (it->second == offset) fatal(fatal_texts::kAssertSegmentLidLid);
    VORL_TRY(free_segment(it->second));
  }
  VORL_TRY(possibly_clean_or_free_segment(idx, lsn));

  // Space rule: when many segments are free, drain the highest-numbered Inactive one so
  // that the file's tail can be cut off.
  std::size_t n_free = 0, n_inactive = 0;
  std::optional<std::size_t> last_inactive;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    if (segments_[i].is_free()) ++n_free;
    if (segments_[i].is_inactive()) {
      ++n_inactive;
      last_inactive = i;
    }
  }
  if (n_inactive > 5 && n_free * 100 / (n_free + n_inactive + 1) >= 50) {
    std::size_t i = *last_inactive;
    cleaner_->add_pids(i * segment_size_, inactive_to_draining(segments_[i], lsn));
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

Result<SegmentAccountant> SegmentAccountant::start(RunningConfig config, const Snapshot& snapshot,
                                                   std::shared_ptr<SegmentCleaner> cleaner, io::FileSystem& fs) {
  SegmentAccountant sa(std::move(config), fs, std::move(cleaner));
  const std::uint64_t s = sa.segment_size_;

  VORL_TRY_ASSIGN(std::uint64_t file_len, sa.config_.file->len());
  std::size_t n = file_len / s + (file_len % s != 0 ? 1 : 0);
  sa.segments_.resize(n);

  if (snapshot.active_segment) {
    const LogOffset a = *snapshot.active_segment;
    std::size_t idx = a / s;
    if (idx == sa.segments_.size()) sa.segments_.emplace_back();
    if (idx >= sa.segments_.size()) {
      VORL_ERROR(kTarget, "failed to properly initialize segments, suspected disk corruption");
      return DbError::corruption();
    }
    Lsn normalized = sa.normalize(snapshot.stable_lsn.value_or(0));
    VORL_TRACE(kTarget, "setting segment for tip_lid {} to stable_lsn {}", a, normalized);
    if (sa.segments_[idx].is_free()) {
      VORL_TRACE(kTarget, "(snapshot) recovering segment with base lsn {}", normalized);
      segment_free_to_active(sa.segments_[idx], normalized);
    }
  }

  auto account = [&](PageId pid, Lsn lsn, std::uint64_t size, LogOffset offset) -> Result<void> {
    std::size_t idx = offset / s;
    VORL_TRACE(kTarget, "adding lsn: {} lid: {} sz: {} for pid {} to segment {} during SA recovery", lsn, offset, size,
               pid, idx);
    // A version past the end of the file is not on disk: the snapshot does not describe
    // this log, and growing the segment list over it would hide that.
    if (idx >= sa.segments_.size()) {
      VORL_ERROR(kTarget, "snapshot places pid {} at lid {}, beyond the {} segments of the log file", pid, offset,
                 sa.segments_.size());
      return DbError::corruption();
    }
    Segment& seg = sa.segments_[idx];
    Lsn normalized = sa.normalize(lsn);
    if (seg.is_free()) {
      VORL_TRACE(kTarget, "(snapshot) recovering segment with base lsn {}", normalized);
      segment_free_to_active(seg, normalized);
    }
    insert_pid(seg, pid, normalized, size);
    return {};
  };
  for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
    const PageState& state = snapshot.pt[pid];
    if (const auto* present = state.get_if<PageState::Present>()) {
      VORL_TRY(account(pid, present->base.lsn, present->base.size, present->base.pointer.offset()));
      for (const VersionLocation& frag : present->frags) {
        VORL_TRY(account(pid, frag.lsn, frag.size, frag.pointer.offset()));
      }
    } else if (const auto* freed = state.get_if<PageState::Free>()) {
      VORL_TRY(account(pid, freed->lsn, kFreeVersionLogSize, freed->pointer.offset()));
    } else {
      fatal(fatal_texts::kTriedRecoverPagestate + state.debug());
    }
  }

  std::vector<LogOffset> free_offsets;
  for (std::size_t idx = 0; idx < sa.segments_.size(); ++idx) {
    LogOffset segment_base = idx * s;
    if (segment_base >= sa.tip_) {
      sa.tip_ = segment_base + s;
      VORL_TRACE(kTarget, "raised self.tip to {} during SA initialization", sa.tip_);
    }
    if (sa.segments_[idx].is_free()) free_offsets.push_back(segment_base);
  }

  for (LogOffset offset : free_offsets) VORL_TRY(sa.free_segment(offset));
  // The truncations finish before the zero fill, and only segments still below the tip
  // are zeroed: a zero fill must never grow the file again past a cut.
  VORL_TRY(sa.wait_for_truncations());
  bool zeroed = false;
  std::vector<std::uint8_t> zeros(s, 0);
  for (LogOffset offset : free_offsets) {
    if (offset >= sa.tip_) continue;
    VORL_TRY(write_all_at(*sa.config_.file, zeros, offset));
    zeroed = true;
  }
  // Stale segments must be gone before the log writes anything new.
  if (zeroed && !sa.config_->temporary) VORL_TRY(sa.config_.file->sync_data());

  VORL_TRACE(kTarget, "initialized self.segments to {}", [&] {
    std::string out = "[";
    for (std::size_t i = 0; i < sa.segments_.size(); ++i) out += (i ? ", " : "") + sa.segments_[i].debug();
    return out + "]";
  }());
  for (std::size_t idx = 0; idx < sa.segments_.size(); ++idx) {
    if (!sa.segments_[idx].is_free()) sa.ordering_[sa.segments_[idx].lsn] = idx * s;
  }
  VORL_TRACE(kTarget, "initialized self.ordering to {}", ordering_debug(sa.ordering_));

  if (!sa.free_.empty() && *sa.free_.rbegin() >= sa.tip_) {
    fatal(fmt::format(fatal_texts::kExpectedRecoveredTipAbove, sa.tip_, set_debug(sa.free_)));
  }
  VORL_DEBUG(kTarget, "SA starting with tip {} stable {} free {}", sa.tip_, sa.max_stabilized_lsn_,
             set_debug(sa.free_));
  return sa;
}

}  // namespace vorl
