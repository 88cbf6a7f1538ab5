#pragma once
// The LRU: keeps the materialised pages within the cache_capacity byte budget, split into
// 256 shards (page id p is in shard p % 256 at local index p / 256).
//
// Recording an access is lock-free: one fetch-and-add claims a slot in the shard's current
// block of 64 for the caller's thread group, one store fills it. Each of the
// kAccessGroups groups (threads are dealt to them in turn and stay in theirs) fills a
// block of its own, so threads reading the same hot pages (every descent passes the root)
// do not all claim on one line; one thread's accesses of a shard go through one block, in
// order. The thread whose claim overflows a block installs a new block and pushes the
// full one onto the shard's stack of full blocks; that thread then tries the shard's
// FastLock (never waits for it) and, holding it, drains every queued block into the
// recency list, choosing the least recently used pages while the shard is over its share
// of the budget. The caller pages the chosen ids out. Every access is drained once.
//
// Protocol and memory orders:
// - `fill` is claimed with a fetch-and-add; claims at 64 or above are refused. A slot is
//   zero until its claimer stores the item (release); the drainer spins on a zero slot
//   (acquire). An item holds the local index in bits 0-54, a marker bit 55 (so that no
//   item is zero, whatever the index and size) and the size exponent in bits 56-63.
// - A group's head goes from none to its first block once, and then from a full block to
//   a fresh one, by compare-and-swap (acq_rel); the loser frees its own block. Full blocks
//   are pushed on `full_blocks` by a CAS loop (release) and taken all at once by an
//   exchange (acquire) under the shard lock.
// - A block may still be claimed by threads that loaded it before it was replaced, so a
//   drained block is freed through epoch-deferred reclamation, and blocks are only loaded
//   under a pinned guard.
// - Only the holder of the shard lock touches `entries`, the list and the counters.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/fastlock.h"
#include "vorl/types.h"

namespace vorl {

inline constexpr std::size_t LRU_SHARDS = 256;
inline constexpr std::size_t kAccessBlockSlots = 64;
// Groups of threads with a block of their own in every shard (a thread's group is fixed).
inline constexpr std::size_t kAccessGroups = 8;

// The charge of a page of `size` bytes: its size exponent, size rounded up to 2^e.
unsigned lru_size_exponent(std::uint64_t size) noexcept;

class Lru {
 public:
  // Fatal "Please configure the cache capacity to be at least 256 bytes" below 256.
  explicit Lru(std::uint64_t cache_capacity);
  ~Lru();
  Lru(const Lru&) = delete;
  Lru& operator=(const Lru&) = delete;

  // Records an access of `pid` charged `size` bytes; returns the page ids to page out
  // (usually none). Safe from any thread, pinned or not.
  std::vector<PageId> touch(PageId pid, std::uint64_t size);
  // Asks for the line that a touch of `pid` from this thread claims its slot on, so that
  // the claim, which follows a read of the page, does not wait on it then. Changes nothing.
  void prefetch_touch(PageId pid) const noexcept;

  std::uint64_t shard_capacity() const noexcept { return shard_capacity_; }

 private:
  struct Shard;
  struct AccessRow;
  std::uint64_t shard_capacity_;
  std::unique_ptr<Shard[]> shards_;
  std::unique_ptr<AccessRow[]> rows_;
};

}  // namespace vorl
