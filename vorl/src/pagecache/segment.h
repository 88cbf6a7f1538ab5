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
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/config.h"
#include "pagecache/page.h"
#include "pagecache/pid_set.h"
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
  std::set<PageId> deferred_replaced_pids;     // Active
  PidSet pids;                                 // Active, Inactive
  std::uint64_t max_pids = 0;                  // Inactive, Draining
  std::uint64_t replaced_pids = 0;             // Inactive, Draining
  Lsn latest_replacement_lsn = 0;              // all but Free
  std::set<Lsn> can_free_upon_deactivation;    // Active
  std::set<Lsn> deferred_rm_blob;              // Active

  bool is_free() const noexcept { return state == State::Free; }
  bool is_active() const noexcept { return state == State::Active; }
  bool is_inactive() const noexcept { return state == State::Inactive; }
  bool is_draining() const noexcept { return state == State::Draining; }
  // Fatal on a Free segment.
  Lsn base_lsn() const;

  // "Active(Active { lsn: 0, rss: 9, ... })"
  std::string debug() const;
};

// Shared map from the offset of each Draining segment to the page ids that may still have
// a version there. Its mutex is held for one insert, removal or pop.
class SegmentCleaner {
 public:
  // An entry already present for `offset` is fatal.
  void add_pids(LogOffset offset, std::set<PageId> pids);
  void remove_pids(LogOffset offset);
  // Lowest offset first, smallest page id first; an empty lowest entry is removed and
  // nothing is returned (later entries are not examined).
  std::optional<std::pair<PageId, LogOffset>> pop();
  // A copy, for tests and debug lines.
  std::map<LogOffset, std::set<PageId>> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<LogOffset, std::set<PageId>> inner_;
};

// An accounting operation queued while the accountant lock was busy.
struct AccountingOp {
  enum class Kind : std::uint8_t { Link, Replace };
  Kind kind;
  PageId pid;
  Lsn lsn;                               // Replace
  std::vector<CacheInfo> old_cache_infos;  // Replace
  CacheInfo new_cache_info;
};

// Lock-free stack of queued accounting operations.
//
// push links a node in front of `head_` with a compare-and-swap loop (release: the node's
// contents are published with it); take exchanges `head_` with null (acquire) and owns the
// detached chain. No pusher ever dereferences the head it read, so a detached node can be
// freed at once without ABA or use-after-free; each operation is taken exactly once.
class DeferredOps {
 public:
  DeferredOps() = default;
  DeferredOps(const DeferredOps&) = delete;
  DeferredOps& operator=(const DeferredOps&) = delete;
  ~DeferredOps();

  void push(AccountingOp op);
  // The queued operations, most recently pushed first.
  std::vector<AccountingOp> take();

 private:
  struct Node {
    AccountingOp op;
    Node* next;
  };
  std::atomic<Node*> head_{nullptr};
};

// A truncation of the log file submitted to the worker pool and not yet awaited. Whoever
// claims it first runs it: the worker job, or a waiter that finds it still queued, so a
// waiter that holds the accountant lock never waits on a job that is queued behind
// workers blocked on that lock.
//
// Truncations may run in any order, but the file only ever shrinks through them: under
// the accountant's shared truncation mutex each one cuts the file only when it is longer.
// (The log grows past a cut only after every pending truncation is done.)
class PendingTruncation {
 public:
  PendingTruncation(RunningConfig config, std::uint64_t len, std::shared_ptr<std::mutex> order)
      : config_(std::move(config)), len_(len), order_(std::move(order)) {}
  // Claims and runs it; false when someone else claimed it first. Lets go of the log
  // file before the outcome is published.
  bool run_if_unclaimed();
  // Waits for the outcome (running it here when nobody has started it). Fatal
  // ("threadpool should not crash") when the thread that claimed it died running it.
  Result<void> wait();

 private:
  RunningConfig config_;
  std::uint64_t len_;
  std::shared_ptr<std::mutex> order_;
  std::atomic<bool> claimed_{false};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::optional<Result<void>> outcome_;  // guarded by mutex_
  bool died_ = false;                    // guarded by mutex_
};

// "{0: 0, 4096: 8192}": base lsn -> segment offset, for debug lines.
std::string ordering_debug(const std::map<Lsn, LogOffset>& ordering);

class SegmentAccountant {
 public:
  // Builds the accountant from the snapshot read at start: the segments holding the
  // snapshot's versions are Active, every other one is freed (cut off the tail where
  // possible, else zeroed and synced, so that stale segments are never replayed).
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
  Result<void> mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_cache_infos,
                            const CacheInfo& new_cache_info);
  // Deactivates the segments wholly below the segment before the one holding `stable_lsn`.
  Result<void> stabilize(Lsn stable_lsn);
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

  Segment& segment_at(std::size_t idx);
  Lsn normalize(Lsn lsn) const noexcept;
  Result<void> deactivate_segment(Lsn lsn);
  void remove_blob_in(std::size_t idx, Lsn blob_lsn);
  void active_to_inactive(std::size_t idx, Lsn lsn, std::set<Lsn>& can_free);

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
  std::shared_ptr<std::mutex> truncation_order_ = std::make_shared<std::mutex>();
};

}  // namespace vorl
