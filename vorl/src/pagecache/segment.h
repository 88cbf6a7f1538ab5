#pragma once
// Segment accounting: which page ids still have a version in each log segment and how many
// bytes they occupy, where the next segment is written, and when old log space is cleaned,
// freed, reused or cut off the file's tail.
//
// Segment life: Free -> Active (next(), or rebuilt at start) -> Inactive (stabilize, once
// wholly below the stable point) -> Draining (live share of 50 % or less, or the space
// rule) -> Free (every counted page id replaced) -> on the free list (at once, or when the
// segment holding the replacements is deactivated) -> Active again, or truncated away.
// An Active segment is never cleaned; a segment on the free list is always Free.
//
// Every operation of SegmentAccountant runs under the accountant lock of IoBufs.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/config.h"
#include "pagecache/page.h"
#include "pagecache/pid_set.h"
#include "pagecache/segment_work.h"
#include "pagecache/snapshot.h"
#include "base/result_cell.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

// The state of one segment. Only the fields of its state are meaningful.
struct Segment {
  enum class State : std::uint8_t { Free, Active, Inactive, Draining };

  State state = State::Free;
  std::optional<Lsn> previous_lsn;  // Free: the base lsn it had before it was freed
  Lsn lsn = 0;                      // base lsn (Active, Inactive, Draining)
  std::uint64_t rss = 0;            // live bytes (Active, Inactive)
  std::uint64_t deferred_replaced_rss = 0;     // Active
  PidSet deferred_replaced_pids;               // Active
  PidSet pids;                                 // Active, Inactive
  std::uint64_t max_pids = 0;                  // Inactive, Draining
  std::uint64_t replaced_pids = 0;             // Inactive, Draining
  Lsn latest_replacement_lsn = 0;              // all but Free
  std::set<Lsn> can_free_upon_deactivation;    // Active
  // Active: blob lsn -> lsn of the version that replaced it (and lies here).
  std::map<Lsn, Lsn> deferred_rm_blob;

  bool is_free() const noexcept { return state == State::Free; }
  bool is_active() const noexcept { return state == State::Active; }
  bool is_inactive() const noexcept { return state == State::Inactive; }
  bool is_draining() const noexcept { return state == State::Draining; }
  // Fatal on a Free segment.
  Lsn base_lsn() const;

  // The state changes of the life above; each is fatal from another state than the one
  // it leaves, or at an lsn below the base lsn.
  void free_to_active(Lsn new_lsn);
  // Returns the page ids that may still have a version here, ascending, for the cleaner.
  std::vector<PageId> inactive_to_draining(Lsn at_lsn);
  // Returns the latest replacement lsn; the base lsn is kept as previous_lsn.
  Lsn draining_to_free(Lsn at_lsn);
  // Removes the blobs of `db_dir` superseded meanwhile; returns the base lsns of the
  // segments whose freeing waited for this deactivation.
  std::set<Lsn> active_to_inactive(Lsn at_lsn, io::FileSystem& fs, const std::filesystem::path& db_dir);
  // Active: the segment with base lsn `freed_lsn` is freed once this one is deactivated.
  void defer_free_lsn(Lsn freed_lsn);
  // Active: counts a version of `pid`, `size` bytes at `version_lsn` (normalized).
  void insert_pid(PageId pid, Lsn version_lsn, std::uint64_t size);
  // Uncounts `size` bytes of the versions of `pid` replaced at `replacement_lsn`.
  void remove_pid(PageId pid, Lsn replacement_lsn, std::uint64_t size);

  // "Active(Active { lsn: 0, rss: 9, ... })"
  std::string debug() const;
};

// "{0: 0, 4096: 8192}": base lsn -> segment offset, for debug lines.
std::string ordering_debug(const std::map<Lsn, LogOffset>& ordering);
// "{0, 4096}": a set of offsets (the free list), for debug lines.
std::string offsets_debug(const std::set<LogOffset>& offsets);

class SegmentAccountant {
 public:
  // Builds the accountant from the snapshot read at start: the segments holding the
  // snapshot's versions are Active, every other one is freed (cut off the tail where
  // possible, else zeroed, so that stale segments are never replayed; the zeros become
  // durable with the log's next sync, see free_unused_segments).
  // `fs` serves the blob files (removed when superseded); it must outlive the accountant.
  static Result<SegmentAccountant> start(RunningConfig config, const Snapshot& snapshot,
                                         std::shared_ptr<SegmentCleaner> cleaner, io::FileSystem& fs = io::real_fs());

  SegmentAccountant(SegmentAccountant&&) = default;
  SegmentAccountant& operator=(SegmentAccountant&&) = default;
  // Finishes the pending truncations (running the unclaimed ones here): none holds the
  // log file any more afterwards.
  ~SegmentAccountant();

  // The log offset at which the segment with base lsn `lsn` is written.
  Result<LogOffset> next(Lsn lsn);
  void mark_link(PageId pid, const CacheInfo& cache_info);
  Result<void> mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old_cache_infos,
                            const CacheInfo& new_cache_info);
  Result<void> mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_cache_infos,
                            const CacheInfo& new_cache_info) {
    return mark_replace(pid, lsn, std::span<const CacheInfo>(old_cache_infos), new_cache_info);
  }
  // Deactivates the segments wholly below the segment before the one holding `stable_lsn`.
  Result<void> stabilize(Lsn stable_lsn);
  // Takes out the blob files waiting in Active segments whose replacing version is at or
  // below `stable_lsn`, so durable: nothing a recovery reads needs them any more. (Those
  // left go when their segment is deactivated.)
  std::vector<Lsn> take_replaced_blobs(Lsn stable_lsn);
  Result<void> possibly_clean_or_free_segment(std::size_t idx, Lsn lsn);
  Result<void> free_segment(LogOffset offset);
  // Applies one queued operation.
  Result<void> apply(const AccountingOp& op);

  // Inspection, for tests and debug lines.
  const std::vector<Segment>& segments() const noexcept { return segments_; }
  const std::set<LogOffset>& free_list() const noexcept { return free_; }
  LogOffset tip() const noexcept { return tip_; }
  Lsn max_stabilized_lsn() const noexcept { return max_stabilized_lsn_; }
  const std::map<Lsn, LogOffset>& ordering() const noexcept { return ordering_; }
  std::size_t pending_truncations() const noexcept { return pending_truncations_.size(); }
  // Waits for every pending truncation (tests).
  Result<void> wait_for_truncations();

 private:
  SegmentAccountant(RunningConfig config, io::FileSystem& fs, std::shared_ptr<SegmentCleaner> cleaner);

  // The steps of start, in order.
  Result<void> account_snapshot(const Snapshot& snapshot);
  Result<void> account_recovered_version(PageId pid, Lsn lsn, std::uint64_t size, LogOffset offset);
  Result<void> free_unused_segments();
  void rebuild_ordering();

  Segment& segment_at(std::size_t idx);
  Lsn normalize(Lsn lsn) const noexcept;
  Result<void> deactivate_segment(Lsn lsn);
  void remove_blob_in(std::size_t idx, Lsn blob_lsn, Lsn replacement_lsn);

  RunningConfig config_;
  io::FileSystem* fs_;
  std::uint64_t segment_size_;
  std::vector<Segment> segments_;
  std::set<LogOffset> free_;
  LogOffset tip_ = 0;
  Lsn max_stabilized_lsn_ = -1;
  std::shared_ptr<SegmentCleaner> cleaner_;
  std::map<Lsn, LogOffset> ordering_;
  std::map<LogOffset, std::shared_ptr<PendingTruncation>> pending_truncations_;
  std::size_t deferred_blobs_ = 0;  // entries of deferred_rm_blob over all segments
  // Page ids of the segment deactivated last: a new Active segment makes room for as many
  // at once instead of doubling its table a dozen times as it fills.
  std::size_t typical_pids_ = 0;
  std::shared_ptr<std::mutex> truncation_order_ = std::make_shared<std::mutex>();
};

}  // namespace vorl
