#pragma once
// The segment accountant's work that crosses threads: the page ids left to clean in
// Draining segments (taken by any writer), accounting operations queued while the
// accountant lock was busy, and truncations of the log file run on the worker pool.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/config.h"
#include "base/spin_mutex.h"
#include "pagecache/page.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

// Shared map from the offset of each Draining segment to the page ids that may still have
// a version there. Its mutex is held for one insert, removal or pop.
//
// An entry's ids are only ever taken smallest first, so it is a sorted array and a cursor
// rather than a tree: a segment hands over thousands of ids at once, and a node each
// (built, rebalanced on every pop, freed) cost more than the rewrites they lead to.
class SegmentCleaner {
 public:
  // An entry already present for `offset` is fatal. Duplicates count once.
  void add_pids(LogOffset offset, std::vector<PageId> pids);
  void remove_pids(LogOffset offset);
  // Lowest offset first, smallest page id first; an empty lowest entry is removed and
  // nothing is returned (later entries are not examined). `ahead` receives the ids that
  // the next pops of the same entry will hand out, in order, and 0 past its end (an id
  // that follows another is never 0): a caller can ask for their pages before it gets to
  // them.
  std::optional<std::pair<PageId, LogOffset>> pop(std::span<PageId> ahead = {});
  // A copy, for tests and debug lines.
  std::map<LogOffset, std::set<PageId>> entries() const;
  // Whether any segment's entry, emptied or not, is still there.
  bool has_entries() const;

  // A popped pair whose rewrite failed, to be tried again later (by the flusher). Kept
  // apart from the entries, whose life the accountant owns: a freed segment's entry is
  // removed and a segment drained again must find none. Trying a pair whose segment was
  // freed meanwhile only finds nothing left to move.
  void retry_later(PageId pid, LogOffset offset);
  // The lowest pair waiting to be tried again, taken out.
  std::optional<std::pair<PageId, LogOffset>> pop_retry();
  // A copy, for tests.
  std::set<std::pair<LogOffset, PageId>> retries() const;

 private:
  struct Pending {
    std::vector<PageId> pids;  // ascending, no duplicates
    std::size_t next = 0;      // pids before it are taken
  };
  mutable SpinMutex mutex_;  // every replace pops, so writers on every core meet here
  std::map<LogOffset, Pending> inner_;
  std::set<std::pair<LogOffset, PageId>> retry_;
};

// An accounting operation queued while the accountant lock was busy.
struct AccountingOp {
  enum class Kind : std::uint8_t { Link, Replace };
  Kind kind;
  PageId pid;
  Lsn lsn;                                 // Replace
  std::vector<CacheInfo> old_cache_infos;  // Replace
  CacheInfo new_cache_info;
};

// Lock-free stack of queued accounting operations.
//
// push links a node in front of `head_` with a compare-and-swap loop (release: the node's
// contents are published with it); a take exchanges `head_` with null (acquire) and owns the
// detached chain. No pusher ever dereferences the head it read, so a detached node may be
// reused at once without ABA or use-after-free; each operation is taken exactly once.
//
// Every link queues one operation, so nodes are recycled rather than freed: a take hands
// its chain to a process-wide spare chain (a compare-and-swap push of the whole chain),
// and a pusher whose own cache is empty takes that whole spare chain with one exchange
// (acquire) into a cache of its thread. Exchanging the whole chain, never popping one node
// of a shared list, keeps this free of ABA as well. Reused nodes keep the room of their
// version lists, and their memory stays warm instead of being freed by the taker's thread
// and faulted in again by the writer's.
class DeferredOps {
 public:
  DeferredOps() = default;
  DeferredOps(const DeferredOps&) = delete;
  DeferredOps& operator=(const DeferredOps&) = delete;
  ~DeferredOps();

  void push(AccountingOp op);
  void push_link(PageId pid, const CacheInfo& info);
  void push_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old_cache_infos, const CacheInfo& info);
  // The queued operations, most recently pushed first.
  std::vector<AccountingOp> take();
  // Takes the queued operations and applies each, most recently pushed first, with
  // `apply` (const AccountingOp& -> Result<void>); the first failure ends the pass, and
  // the operations after it are dropped.
  template <typename Apply>
  Result<void> apply_all(Apply&& apply) {
    Node* first = head_.exchange(nullptr, std::memory_order_acquire);
    if (first == nullptr) return {};
    Result<void> out;
    Node* last = first;
    for (Node* n = first; n != nullptr; n = n->next) {
      if (out.ok()) out = apply(static_cast<const AccountingOp&>(n->op));
      last = n;
    }
    recycle(first, last);
    return out;
  }

  struct Node {
    AccountingOp op;
    Node* next;
  };

 private:
  void link_in(Node* node) noexcept;
  static Node* spare_node();
  static void recycle(Node* first, Node* last) noexcept;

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

}  // namespace vorl
