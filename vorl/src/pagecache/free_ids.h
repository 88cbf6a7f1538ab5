#pragma once
// The freed page ids that may be handed out again, largest first. Its mutex is held for one
// pop or one push.
#include <algorithm>
#include <mutex>  // std::lock_guard
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/spin_mutex.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/types.h"

namespace vorl {

class FreeIds {
 public:
  std::optional<PageId> pop() {
    std::lock_guard lock(mutex_);
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end());
    const PageId id = heap_.back();
    heap_.pop_back();
    queued_.erase(id);
    return id;
  }
  // An id already queued is fatal ("pid 5 was double-freed").
  void push(PageId pid) {
    std::lock_guard lock(mutex_);
    if (!queued_.insert(pid).second) fatal(fmt::format(fatal_texts::kPidDoubleFreed, pid));
    heap_.push_back(pid);
    std::push_heap(heap_.begin(), heap_.end());
  }
  std::vector<PageId> snapshot() const {
    std::lock_guard lock(mutex_);
    return heap_;
  }

 private:
  mutable SpinMutex mutex_;
  std::vector<PageId> heap_;  // a max-heap; guarded by mutex_
  // The ids in heap_, for the double-free check: a scan of the heap made every free cost
  // as much as the ids already queued, which a tree emptying by merges has by the tens of
  // thousands. Guarded by mutex_.
  std::unordered_set<PageId> queued_;
};

}  // namespace vorl
