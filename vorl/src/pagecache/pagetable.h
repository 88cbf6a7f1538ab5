#pragma once
// PageTable: the two-level table of atomic slots that maps every PageId to its Page.
//
// Layout: a root of 2^19 atomic words, each empty or pointing to a second-level node of
// 2^18 atomic slots. Page id p lies in root word p >> 18, slot p & (2^18 - 1), so the
// table holds ids 0 to 2^37 - 1. A slot holds the address of a Page with three tag bits
// below it (always 0 here); any value below 8 is empty.
//
// Lock-free protocol:
// - Root words go from empty to a node exactly once, by compare-and-swap. Two threads that
//   touch a missing node both build one; the loser frees its own (it holds no page) and
//   uses the winner's. Nodes are never removed while the table lives, so a slot reference
//   from `traverse` stays valid as long as the table. The winner then raises `root_end_`
//   past its word, and `insert` raises `slots_end_` past its id; only clear reads them,
//   once nothing else uses the table.
// - Slots go from empty to a page once (`insert`, an exchange) and from page to page by
//   compare-and-swap against the exact value a reader loaded (PageView). A slot that has
//   held a page is never emptied again.
// - Every root word and slot operation is sequentially consistent. The seq_cst store of a
//   node or page address publishes its fully built contents to every thread that loads the
//   address, which is all a reader relies on: a Page is never changed once stored.
// - A Page replaced in a slot is freed through epoch-deferred destruction by the writer
//   that replaced it, never by the table, so a reader's PageView stays valid while its
//   epoch guard is pinned.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "pagecache/page.h"
#include "vorl/types.h"

namespace vorl {

class PageTable {
 public:
  static constexpr unsigned kPidBits = 37;
  static constexpr unsigned kNodeBits = 18;
  static constexpr std::uint64_t kRootLen = std::uint64_t{1} << (kPidBits - kNodeBits);  // 524,288
  static constexpr std::uint64_t kNodeLen = std::uint64_t{1} << kNodeBits;               // 262,144
  // One past the highest page id the table holds: 2^37.
  static constexpr std::uint64_t kPidLimit = std::uint64_t{1} << kPidBits;

  // Maps the root (4 MiB); nodes come on first touch (2 MiB each). Both are anonymous
  // mappings: the kernel's zero pages are the empty values, so an open pays only for the
  // pages it touches rather than for zeroing 4 MiB up front and 2 MiB per node.
  PageTable();
  // Destroys every page still in a slot, every node and the root. Nothing else may use the
  // table at this point.
  ~PageTable();

  // Destroys every page still in a slot and every node, leaving the table empty, and
  // returns what the pages were charged (their cache_charge). Nothing else may use the
  // table meanwhile, nor hold a slot or page from it.
  std::uint64_t clear() noexcept;

  PageTable(const PageTable&) = delete;
  PageTable& operator=(const PageTable&) = delete;

  // The slot of pid, making the second-level node that holds it when missing. A pid of
  // 2^37 or more is fatal.
  PageSlot& traverse(PageId pid);

  // The slot of pid when its second-level node exists, else null; makes nothing.
  PageSlot* find(PageId pid) const noexcept;

  // Moves `page` into a new heap record and stores it in the slot of pid, which must be
  // empty (else fatal "assertion failed: old.is_null()"). Returns the slot and the page.
  std::pair<PageSlot*, const Page*> insert(PageId pid, Page page);

 private:
  struct Node;
  static Node* map_node();
  static void unmap_node(Node* node) noexcept;

  std::atomic<Node*>* root_;
  // One past the highest root word that holds a node, and one past the highest page id
  // that insert has filled: clear looks no further.
  std::atomic<std::uint64_t> root_end_{0};
  std::atomic<std::uint64_t> slots_end_{0};
};

}  // namespace vorl
