#include "pagecache/segment_work.h"

#include "platform/fatal_texts.h"
#include "base/result_cell.h"
#include "pagecache/truncate_job.h"
#include "vorl/fatal.h"

namespace vorl {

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

bool SegmentCleaner::has_entries() const {
  std::lock_guard lock(mutex_);
  return !inner_.empty();
}

std::map<LogOffset, std::set<PageId>> SegmentCleaner::entries() const {
  std::lock_guard lock(mutex_);
  return inner_;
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

}  // namespace vorl
