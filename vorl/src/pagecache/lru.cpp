#include "pagecache/lru.h"

#include <bit>
#include <limits>
#include <mutex>

#include "vorl/cpu_pause.h"
#include "platform/epoch.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"

namespace vorl {

namespace {

constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << 55) - 1;
constexpr std::uint64_t kWrittenBit = std::uint64_t{1} << 55;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

struct AccessBlock {
  std::atomic<std::uint64_t> slots[kAccessBlockSlots] = {};
  std::atomic<std::uint64_t> fill{0};
  AccessBlock* next_block = nullptr;  // written before the push that publishes it
};

// One page of a shard: listed in the recency list or not, its charge, its neighbours.
// Twelve bytes, five to a line: a drain reads and relinks entries all over the shard.
struct Entry {
  std::uint32_t newer = kNone;
  std::uint32_t older = kNone;
  std::uint8_t exponent = 0;  // the charge is 2^exponent while listed
  bool listed = false;

  std::uint64_t charge() const noexcept { return listed ? std::uint64_t{1} << exponent : 0; }
};

}  // namespace

unsigned lru_size_exponent(std::uint64_t size) noexcept {
  if (size < 2) return 0;
  return static_cast<unsigned>(std::bit_width(size - 1));
}

namespace {

// The group of the calling thread: fixed for the thread's life, so one thread's accesses
// of a shard fill one block in order.
std::size_t access_group() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t group = next.fetch_add(1, std::memory_order_relaxed) % kAccessGroups;
  return group;
}

}  // namespace

// The blocks one group of threads fills, one per shard (each made on the group's first
// access of its shard), in a row of the group's own: threads that record accesses of the
// same hot pages (every descent passes the root) would otherwise take turns at one line
// for every claim, and a thread's claims, spread over every shard, read one row of 2 KiB
// that stays in its core's cache rather than a line for each shard.
struct alignas(64) Lru::AccessRow {
  std::atomic<AccessBlock*> blocks[LRU_SHARDS] = {};
};

struct Lru::Shard {
  alignas(64) std::atomic<AccessBlock*> full_blocks{nullptr};
  FastLock lock;
  // Guarded by lock.
  std::vector<Entry> entries;
  std::uint32_t newest = kNone;
  std::uint32_t oldest = kNone;
  std::uint64_t entry_count = 0;
  std::uint64_t total_size = 0;

  ~Shard() {
    for (AccessBlock* b = full_blocks.load(); b != nullptr;) {
      AccessBlock* next = b->next_block;
      delete b;
      b = next;
    }
  }

  void unlink(std::uint32_t i) {
    Entry& e = entries[i];
    if (e.newer != kNone) entries[e.newer].older = e.older; else newest = e.older;
    if (e.older != kNone) entries[e.older].newer = e.newer; else oldest = e.newer;
    e.newer = e.older = kNone;
  }
  void push_newest(std::uint32_t i) {
    Entry& e = entries[i];
    e.older = newest;
    e.newer = kNone;
    if (newest != kNone) entries[newest].newer = i; else oldest = i;
    newest = i;
  }

  // Asks for the entry of an access and, once that one has come, for its neighbours in the
  // list: a block's accesses lie all over the shard's entries, and taken in one by one each
  // would wait on its own misses.
  void prefetch_entry(std::uint64_t item) const noexcept {
    const std::size_t i = item & kIndexMask;
    if (i < entries.size()) __builtin_prefetch(&entries[i], 1);
  }
  void prefetch_neighbours(std::uint64_t item) const noexcept {
    const std::size_t i = item & kIndexMask;
    if (i >= entries.size() || !entries[i].listed) return;
    if (entries[i].newer != kNone) __builtin_prefetch(&entries[entries[i].newer], 1);
    if (entries[i].older != kNone) __builtin_prefetch(&entries[entries[i].older], 1);
  }

  // Takes one access into the list; appends the ids to page out.
  void account(std::uint64_t item, std::uint64_t capacity, std::size_t shard_no, std::vector<PageId>& out) {
    const auto i = static_cast<std::uint32_t>(item & kIndexMask);
    const auto exponent = static_cast<std::uint8_t>(item >> 56);
    const std::uint64_t charge = std::uint64_t{1} << exponent;
    if (entries.size() < std::size_t{i} + 1) entries.resize(std::size_t{i} + 1);
    total_size = total_size - entries[i].charge() + charge;
    entries[i].exponent = exponent;
    if (entries[i].listed) {
      if (newest != i) {
        unlink(i);
        push_newest(i);
      }
    } else {
      entries[i].listed = true;
      push_newest(i);
      ++entry_count;
    }
    while (total_size > capacity && entry_count != 1) {
      const std::uint32_t j = oldest;
      unlink(j);
      --entry_count;
      total_size -= entries[j].charge();
      entries[j] = Entry{};
      out.push_back(std::uint64_t{j} * LRU_SHARDS + shard_no);
    }
  }
};

Lru::Lru(std::uint64_t cache_capacity) {
  if (cache_capacity < 256) fatal(fatal_texts::kPleaseConfigureCacheCapacity);
  shard_capacity_ = cache_capacity / LRU_SHARDS;
  shards_ = std::make_unique<Shard[]>(LRU_SHARDS);
  rows_ = std::make_unique<AccessRow[]>(kAccessGroups);
}

Lru::~Lru() {
  for (std::size_t g = 0; g < kAccessGroups; ++g) {
    for (auto& block : rows_[g].blocks) delete block.load();
  }
}

void Lru::prefetch_touch(PageId pid) const noexcept {
  const std::atomic<AccessBlock*>& head = rows_[access_group()].blocks[pid % LRU_SHARDS];
  // Unpinned: a block freed meanwhile is only an address to a prefetch, which never faults.
  if (AccessBlock* block = head.load(std::memory_order_relaxed)) __builtin_prefetch(&block->fill, 1);
}

std::vector<PageId> Lru::touch(PageId pid, std::uint64_t size) {
  // Blocks are loaded only while pinned (a nested pin, as the page cache's callers already
  // hold one, costs a counter).
  epoch::Guard pinned = epoch::pin();
  const std::size_t shard_no = pid % LRU_SHARDS;
  Shard& shard = shards_[shard_no];
  const std::uint64_t item = ((pid / LRU_SHARDS) & kIndexMask) | kWrittenBit |
                             (static_cast<std::uint64_t>(lru_size_exponent(size)) << 56);

  auto try_claim = [&](AccessBlock* block) {
    const std::uint64_t n = block->fill.fetch_add(1, std::memory_order_acq_rel);
    if (n >= kAccessBlockSlots) return false;
    block->slots[n].store(item, std::memory_order_release);
    return true;
  };

  std::atomic<AccessBlock*>& access_head = rows_[access_group()].blocks[shard_no];
  AccessBlock* head = access_head.load(std::memory_order_acquire);
  if (head == nullptr) {
    auto* first = new AccessBlock;
    if (access_head.compare_exchange_strong(head, first, std::memory_order_acq_rel, std::memory_order_acquire)) {
      head = first;
    } else {
      delete first;  // `head` now holds the winner's block
    }
  }
  if (try_claim(head)) return {};

  bool pushed = false;
  while (true) {
    auto* fresh = new AccessBlock;
    if (access_head.compare_exchange_strong(head, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      AccessBlock* top = shard.full_blocks.load(std::memory_order_relaxed);
      do {
        head->next_block = top;
      } while (!shard.full_blocks.compare_exchange_weak(top, head, std::memory_order_release, std::memory_order_relaxed));
      pushed = true;
      head = fresh;
      if (try_claim(fresh)) break;
    } else {
      // `head` now holds the winner's block.
      delete fresh;
      if (try_claim(head)) {
        if (pushed) break;
        return {};
      }
    }
  }

  if (!shard.lock.try_lock()) return {};
  std::vector<PageId> out;
  AccessBlock* block = shard.full_blocks.exchange(nullptr, std::memory_order_acquire);
  while (block != nullptr) {
    std::uint64_t items[kAccessBlockSlots];
    for (std::size_t s = 0; s < kAccessBlockSlots; ++s) {
      std::uint64_t v;
      while ((v = block->slots[s].load(std::memory_order_acquire)) == 0) cpu_pause();
      items[s] = v;
      shard.prefetch_entry(v);
    }
    for (std::uint64_t v : items) shard.prefetch_neighbours(v);
    for (std::uint64_t v : items) shard.account(v, shard_capacity_, shard_no, out);
    AccessBlock* next = block->next_block;
    // Threads that loaded the block before it was replaced may still bump its fill.
    epoch::defer_delete(block);
    block = next;
  }
  shard.lock.unlock();
  return out;
}

}  // namespace vorl
