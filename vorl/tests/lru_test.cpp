// The LRU on its own: charges, which pages it chooses to page out (against a model of its
// batches of 64 accesses per shard), and many threads overflowing and draining one shard.
#include "pagecache/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/epoch.h"

namespace vorl {
namespace {

TEST(LruTest, ChargesArePowersOfTwo) {
  struct Case {
    std::uint64_t size;
    unsigned exponent;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{5, 3}, Case{8, 3}, Case{9, 4}, Case{16, 4},
                        Case{1u << 20, 20}, Case{(1u << 20) + 1, 21}}) {
    EXPECT_EQ(lru_size_exponent(c.size), c.exponent) << c.size;
  }
}

// The LRU as its rules say, one thread: per shard, accesses wait in a block of 64; the
// access after a full block drains it (in order) into a recency list, which pages out the
// least recently used pages while the shard is over its capacity, never its last one.
class LruModel {
 public:
  explicit LruModel(std::uint64_t capacity) : capacity_(capacity / LRU_SHARDS) {}

  std::vector<PageId> touch(PageId pid, std::uint64_t size) {
    Shard& shard = shards_[pid % LRU_SHARDS];
    const std::uint64_t charge = std::uint64_t{1} << lru_size_exponent(size);
    std::vector<PageId> out;
    if (shard.block.size() == kAccessBlockSlots) {
      std::vector<std::pair<PageId, std::uint64_t>> full = std::move(shard.block);
      shard.block = {{pid, charge}};
      for (const auto& [p, c] : full) account(shard, p, c, out);
    } else {
      shard.block.emplace_back(pid, charge);
    }
    return out;
  }

 private:
  struct Shard {
    std::vector<std::pair<PageId, std::uint64_t>> block;
    std::list<PageId> recency;  // oldest first
    std::map<PageId, std::pair<std::list<PageId>::iterator, std::uint64_t>> listed;
    std::uint64_t total = 0;
  };

  void account(Shard& shard, PageId pid, std::uint64_t charge, std::vector<PageId>& out) const {
    if (auto it = shard.listed.find(pid); it != shard.listed.end()) {
      shard.total -= it->second.second;
      shard.recency.erase(it->second.first);
      shard.listed.erase(it);
    }
    shard.recency.push_back(pid);
    shard.listed[pid] = {std::prev(shard.recency.end()), charge};
    shard.total += charge;
    while (shard.total > capacity_ && shard.listed.size() != 1) {
      const PageId oldest = shard.recency.front();
      shard.recency.pop_front();
      shard.total -= shard.listed[oldest].second;
      shard.listed.erase(oldest);
      out.push_back(oldest);
    }
  }

  std::uint64_t capacity_;
  std::map<std::size_t, Shard> shards_;
};

TEST(LruTest, PagesOutWhatTheModelDoes) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t max_size;
    PageId pids;  // accesses go to pages 0..pids-1
  };
  // Tight shards (a page or two each), roomy ones, and pages larger than a whole shard.
  for (const Case& c : {Case{256 * 64, 64, 1024}, Case{256 * 4096, 512, 3000}, Case{256 * 100, 1 << 12, 600}}) {
    SCOPED_TRACE(c.capacity);
    Lru lru(c.capacity);
    LruModel model(c.capacity);
    std::mt19937_64 rng(c.capacity);
    std::size_t evicted = 0;
    for (int i = 0; i < 60'000; ++i) {
      // A skewed choice, so that some pages are hot and the order matters.
      const PageId pid = std::min<PageId>(rng() % c.pids, rng() % c.pids);
      const std::uint64_t size = 8 + rng() % c.max_size;
      epoch::Guard guard = epoch::pin();
      const std::vector<PageId> got = lru.touch(pid, size);
      ASSERT_EQ(got, model.touch(pid, size)) << "access " << i << " of pid " << pid;
      evicted += got.size();
    }
    EXPECT_GT(evicted, 0u);
  }
}

// Threads fill blocks of their own, but a shard keeps one recency list: one thread after
// another, each on a page of its own in shard 0, where a page's charge fills the shard.
// Each thread's 65th access overflows its block and drains it, listing its page and
// paging out the one the thread before it listed. A thread whose group was used before
// finds that thread's last access still in the block, and drains it first.
TEST(LruTest, EveryThreadsBlockDrainsIntoTheShardsOneList) {
  Lru lru(256 * 64);
  constexpr int kThreads = static_cast<int>(kAccessGroups) + 2;  // some groups twice
  std::vector<std::vector<PageId>> outs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    std::thread([&, t] {
      epoch::Guard guard = epoch::pin();
      for (std::size_t i = 0; i <= kAccessBlockSlots; ++i) {
        std::vector<PageId> out = lru.touch(static_cast<PageId>(t) * LRU_SHARDS, 64);
        outs[t].insert(outs[t].end(), out.begin(), out.end());
      }
    }).join();
  }
  EXPECT_TRUE(outs[0].empty());
  for (int t = 1; t < kThreads; ++t) {
    std::vector<PageId> expected{static_cast<PageId>(t - 1) * LRU_SHARDS};
    if (t >= static_cast<int>(kAccessGroups)) expected.push_back((t - kAccessGroups) * LRU_SHARDS);
    EXPECT_EQ(outs[t], expected) << "thread " << t;
  }
  epoch::flush();
}

// Several threads, pinned and not, fill and drain the blocks of one shard at once. Every
// page an answer names was accessed, and no page is paged out more often than it was
// accessed (a page leaves the list when it is chosen and only an access lists it again).
TEST(LruConcurrency, OverflowAndDrainFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kAccesses = 20'000;
  constexpr PageId kPages = 64;
  Lru lru(256 * 8 * 64);  // 512 bytes a shard: eight pages of 64 bytes
  std::vector<std::vector<PageId>> evicted(kThreads);
  std::vector<std::vector<int>> touched(kThreads, std::vector<int>(kPages, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < kAccesses; ++i) {
        const PageId local = rng() % kPages;
        ++touched[t][local];
        // Half the threads pin around their accesses, as the page cache does; the others
        // call unpinned.
        std::optional<epoch::Guard> guard;
        if (t % 2 == 0) guard.emplace(epoch::pin());
        std::vector<PageId> out = lru.touch(local * LRU_SHARDS, 33 + rng() % 32);
        evicted[t].insert(evicted[t].end(), out.begin(), out.end());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> accesses(kPages, 0);
  std::vector<int> outs(kPages, 0);
  for (int t = 0; t < kThreads; ++t) {
    for (PageId p = 0; p < kPages; ++p) accesses[p] += touched[t][p];
    for (PageId pid : evicted[t]) {
      ASSERT_EQ(pid % LRU_SHARDS, 0u) << pid;
      ASSERT_LT(pid / LRU_SHARDS, kPages) << pid;
      ++outs[pid / LRU_SHARDS];
    }
  }
  std::size_t total = 0;
  for (PageId p = 0; p < kPages; ++p) {
    EXPECT_LE(outs[p], accesses[p]) << p;
    total += outs[p];
  }
  EXPECT_GT(total, 0u);
  epoch::flush();
}

}  // namespace
}  // namespace vorl
