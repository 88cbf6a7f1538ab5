#include "pagecache/pagetable.h"

#include <fmt/format.h>

#include "platform/fatal_texts.h"
#include "vorl/fatal.h"

namespace vorl {

struct PageTable::Node {
  PageSlot slots[kNodeLen];  // value-initialised: all zero (empty)
};

PageTable::PageTable() : root_(std::make_unique<std::atomic<Node*>[]>(kRootLen)) {}

PageTable::~PageTable() {
  // Ids are handed out densely, but recovery can leave gaps (an id allocated and never
  // logged before a crash), so every node and every slot is visited rather than stopping
  // at the first empty one: a gap must not leak the pages behind it.
  for (std::uint64_t i = 0; i < kRootLen; ++i) {
    Node* node = root_[i].load();
    if (node == nullptr) continue;
    for (PageSlot& slot : node->slots) {
      const std::uint64_t raw = slot.load();
      if (!slot_is_empty(raw)) destroy_page(page_of(raw));
    }
    delete node;
  }
}

PageSlot& PageTable::traverse(PageId pid) {
  if (pid > kPidLimit) {
    fatal(fmt::format(fatal_texts::kTryingAccessKeyHigher, pid, kPidBits));
  }
  const std::uint64_t index = pid >> kNodeBits;
  if (index >= kRootLen) {
    fatal(fmt::format(fatal_texts::kIndexOutBoundsLen, kRootLen, index));
  }
  std::atomic<Node*>& word = root_[index];
  Node* node = word.load();
  if (node == nullptr) {
    auto fresh = std::make_unique<Node>();
    Node* expected = nullptr;
    if (word.compare_exchange_strong(expected, fresh.get())) {
      node = fresh.release();
    } else {
      node = expected;  // another thread won; ours is freed, it holds no page
    }
  }
  return node->slots[pid & (kNodeLen - 1)];
}

PageSlot* PageTable::find(PageId pid) const noexcept {
  if (pid >= kPidLimit) return nullptr;
  Node* node = root_[pid >> kNodeBits].load(std::memory_order_acquire);
  return node == nullptr ? nullptr : &node->slots[pid & (kNodeLen - 1)];
}

std::pair<PageSlot*, const Page*> PageTable::insert(PageId pid, Page page) {
  PageSlot& slot = traverse(pid);
  auto record = std::make_unique<Page>(std::move(page));
  // A compare-and-swap from the empty value we saw, rather than a blind exchange, so that
  // a slot found full is left as it was and our record is never published.
  std::uint64_t old = slot.load();
  do {
    if (!slot_is_empty(old)) fatal(fatal_texts::kAssertOldNull);
  } while (!slot.compare_exchange_weak(old, raw_of(record.get())));
  Page* stored = record.release();
  return {&slot, stored};
}

}  // namespace vorl
