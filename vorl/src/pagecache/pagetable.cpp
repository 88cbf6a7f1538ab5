#include "pagecache/pagetable.h"

#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "platform/fatal_texts.h"
#include "vorl/fatal.h"

namespace vorl {

struct PageTable::Node {
  PageSlot slots[kNodeLen];  // never constructed: mapped zero pages are empty slots
};

namespace {

constexpr std::size_t kRootBytes = PageTable::kRootLen * sizeof(std::atomic<void*>);

// Zero-filled memory straight from the kernel; a page costs something only once touched.
// Failing, it is out of memory like any allocation.
void* map_zeroed(std::size_t bytes) {
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  return at;
}

}  // namespace

// Zero bytes are the null and empty values of these atomics, which are lock-free words with
// no other state; the mapping stands in for their value-initialisation.
static_assert(std::atomic<PageTable*>::is_always_lock_free && sizeof(std::atomic<PageTable*>) == sizeof(void*));
static_assert(PageSlot::is_always_lock_free && sizeof(PageSlot) == sizeof(std::uint64_t));

PageTable::Node* PageTable::map_node() { return static_cast<Node*>(map_zeroed(sizeof(Node))); }

void PageTable::unmap_node(Node* node) noexcept { ::munmap(node, sizeof(Node)); }

PageTable::PageTable() : root_(static_cast<std::atomic<Node*>*>(map_zeroed(kRootBytes))) {}

PageTable::~PageTable() {
  clear();
  ::munmap(root_, kRootBytes);
}

std::uint64_t PageTable::clear() noexcept {
  // Ids are handed out densely, but recovery can leave gaps (an id allocated and never
  // logged before a crash), so every slot up to the highest id ever filled is visited
  // rather than stopping at the first empty one: a gap must not leak the pages behind it.
  // None past it is read: a node is mostly never-touched pages, and reading them would
  // fault in every one.
  const std::uint64_t end = root_end_.load();
  const std::uint64_t slots_end = slots_end_.load();
  std::uint64_t charged = 0;
  for (std::uint64_t i = 0; i < end; ++i) {
    Node* node = root_[i].exchange(nullptr);
    if (node == nullptr) continue;
    const std::uint64_t first = i << kNodeBits;
    const std::uint64_t len = slots_end <= first ? 0 : std::min(kNodeLen, slots_end - first);
    for (std::uint64_t j = 0; j < len; ++j) {
      const std::uint64_t raw = node->slots[j].load();
      if (slot_is_empty(raw)) continue;
      charged += page_of(raw)->cache_charge();
      destroy_page(page_of(raw));
    }
    unmap_node(node);
  }
  root_end_.store(0);
  slots_end_.store(0);
  return charged;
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
    Node* fresh = map_node();
    Node* expected = nullptr;
    if (word.compare_exchange_strong(expected, fresh)) {
      node = fresh;
      std::uint64_t end = root_end_.load();
      while (end <= index && !root_end_.compare_exchange_weak(end, index + 1)) {
      }
    } else {
      unmap_node(fresh);  // another thread won; ours holds no page
      node = expected;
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
  std::uint64_t end = slots_end_.load();
  while (end <= pid && !slots_end_.compare_exchange_weak(end, pid + 1)) {
  }
  return {&slot, stored};
}

}  // namespace vorl
