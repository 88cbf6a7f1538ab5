/*
 * Passes work on log segments between threads. SegmentCleaner hands out page ids segment by
 * segment under one mutex. DeferredOps is a lock-free stack of operations whose nodes circulate: a
 * pusher draws from its thread's cache, refilled from a shared chain to which recycle() returns
 * nodes. PendingTruncation is run by whichever thread claims it first, and other callers of wait()
 * wait for that outcome.
 */
#include "pagecache/segment_work.h"

#include <algorithm>

#include "platform/fatal_texts.h"
#include "base/prefetch.h"
#include "base/result_cell.h"
#include "pagecache/truncate_job.h"
#include "vorl/fatal.h"

namespace vorl {

// ---- SegmentCleaner

void SegmentCleaner::add_pids(LogOffset offset, std::vector<PageId> pids) {
  // unique() drops only neighbouring duplicates, so the ids must be sorted first: 3, 1, 3 becomes
  // 1, 3.
  if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  std::lock_guard lock(mutex_);
  // An offset may be added again only after remove_pids() or the final pop() has erased it.
  if (!inner_.emplace(offset, Pending{std::move(pids), 0}).second) fatal(fatal_texts::kAssertPrevNone);
}

void SegmentCleaner::remove_pids(LogOffset offset) {
  std::lock_guard lock(mutex_);
  inner_.erase(offset);
}

std::optional<std::pair<PageId, LogOffset>> SegmentCleaner::pop(std::span<PageId> ahead) {
  std::fill(ahead.begin(), ahead.end(), PageId{0});
  std::lock_guard lock(mutex_);
  auto it = inner_.begin();
  if (it == inner_.end()) return std::nullopt;
  Pending& pending = it->second;
  // An entry outlives its last id by one call: this pop() erases it and returns nothing, even when
  // other segments still have ids. An empty result therefore does not mean that the cleaner is
  // empty.
  if (pending.next == pending.pids.size()) {
    inner_.erase(it);
    return std::nullopt;
  }
  const std::size_t taken = pending.next++;
  // With ids 4, 7, 9 and next at 0, the call returns 4 and copies 7, 9 into a span of two; ids
  // that are only previewed stay queued.
  const std::size_t known = std::min(ahead.size(), pending.pids.size() - pending.next);
  std::copy_n(pending.pids.begin() + static_cast<std::ptrdiff_t>(pending.next), known, ahead.begin());
  return std::make_pair(pending.pids[taken], it->first);
}

bool SegmentCleaner::has_entries() const {
  std::lock_guard lock(mutex_);
  return !inner_.empty();
}

std::map<LogOffset, std::set<PageId>> SegmentCleaner::entries() const {
  std::lock_guard lock(mutex_);
  std::map<LogOffset, std::set<PageId>> out;
  for (const auto& [offset, pending] : inner_) {
    out.emplace(offset,
                std::set<PageId>(pending.pids.begin() + static_cast<std::ptrdiff_t>(pending.next), pending.pids.end()));
  }
  return out;
}

void SegmentCleaner::retry_later(PageId pid, LogOffset offset) {
  std::lock_guard lock(mutex_);
  retry_.emplace(offset, pid);
}

std::optional<std::pair<PageId, LogOffset>> SegmentCleaner::pop_retry() {
  std::lock_guard lock(mutex_);
  if (retry_.empty()) return std::nullopt;
  auto [offset, pid] = *retry_.begin();
  retry_.erase(retry_.begin());
  return std::make_pair(pid, offset);
}

std::set<std::pair<LogOffset, PageId>> SegmentCleaner::retries() const {
  std::lock_guard lock(mutex_);
  return retry_;
}

// ---- DeferredOps

namespace {

// Taken chains wait here until a pusher's cache runs dry.
std::atomic<DeferredOps::Node*> spare_chain{nullptr};

// A thread's own spare nodes; freed when the thread ends.
struct SpareCache {
  DeferredOps::Node* head = nullptr;
  ~SpareCache() {
    while (head != nullptr) {
      DeferredOps::Node* next = head->next;
      delete head;
      head = next;
    }
  }
};
thread_local SpareCache spare_cache;

}  // namespace

DeferredOps::~DeferredOps() {
  Node* n = head_.exchange(nullptr, std::memory_order_acquire);
  while (n != nullptr) {
    Node* next = n->next;
    delete n;
    n = next;
  }
}

DeferredOps::Node* DeferredOps::spare_node() {
  SpareCache& cache = spare_cache;
  // The whole chain is taken in one exchange. Popping single nodes would rely on a next pointer
  // that another thread could change meanwhile.
  if (cache.head == nullptr) cache.head = spare_chain.exchange(nullptr, std::memory_order_acquire);
  Node* node = cache.head;
  if (node == nullptr)
    return new Node{AccountingOp{AccountingOp::Kind::Link, 0, 0, {}, CacheInfo{0, 0, DiskPtr::inline_at(0), 0}},
                    nullptr};
  cache.head = node->next;
  // The flusher freed the spare nodes on its core: the next one is asked for now, so that
  // the next push fills it without waiting.
  if (cache.head != nullptr) prefetch_bytes<true>(cache.head, sizeof(Node));
  return node;
}

void DeferredOps::recycle(Node* first, Node* last) noexcept {
  last->next = spare_chain.load(std::memory_order_relaxed);
  // A failed exchange writes the current head into last->next, so the empty loop retries with a
  // correct link. The release makes the chain's links visible to the acquire in spare_node().
  while (!spare_chain.compare_exchange_weak(last->next, first, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void DeferredOps::link_in(Node* node) noexcept {
  node->next = head_.load(std::memory_order_relaxed);
  // Once this succeeds another thread may take and reuse the node, so it must not be touched
  // afterwards.
  while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void DeferredOps::push(AccountingOp op) {
  Node* node = spare_node();
  node->op = std::move(op);
  link_in(node);
}

void DeferredOps::push_link(PageId pid, const CacheInfo& info) {
  Node* node = spare_node();
  AccountingOp& op = node->op;
  op.kind = AccountingOp::Kind::Link;
  op.pid = pid;
  // A recycled node still carries its previous operation, so every field has to be overwritten,
  // unused ones included.
  op.lsn = 0;
  op.old_cache_infos.clear();
  op.new_cache_info = info;
  link_in(node);
}

void DeferredOps::push_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old_cache_infos, const CacheInfo& info) {
  Node* node = spare_node();
  AccountingOp& op = node->op;
  op.kind = AccountingOp::Kind::Replace;
  op.pid = pid;
  op.lsn = lsn;
  op.old_cache_infos.assign(old_cache_infos.begin(), old_cache_infos.end());  // keeps the node's room
  op.new_cache_info = info;
  link_in(node);
}

std::vector<AccountingOp> DeferredOps::take() {
  std::vector<AccountingOp> out;
  ignore_result(apply_all([&](const AccountingOp& op) -> Result<void> {
    out.push_back(op);
    return {};
  }));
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
  // Exactly one caller gets past this. A false result says that another has claimed the cut, not
  // that it is finished.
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
    // Set under mutex_, or a waiter could test its condition just before the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    outcome_.emplace(std::move(*r));
  }
  done_cv_.notify_all();
  return true;
}

Result<void> PendingTruncation::wait() {
  // Running the cut here when nobody has claimed it means that the wait does not depend on another
  // thread picking it up.
  run_if_unclaimed();
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [&] { return outcome_.has_value() || died_; });
  if (died_) fatal(fatal_texts::kTruncationPoolCrashed);
  if (outcome_->ok()) return {};
  // A copy, as outcome_ stays in place for other waiters.
  return outcome_->error().clone();
}

}  // namespace vorl
