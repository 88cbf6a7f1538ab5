#pragma once
// The trees: B-link trees of byte keys laid over the page cache, changed without locks.
//
// Every level is a chain of nodes linked left to right through `next`; each node covers
// [lo, hi). Writers change a node only by one compare-and-swap of its page (a link
// fragment appended, or a whole new node), so a lost race is seen as a page that moved
// on, never as a half-done change. Structural work is split into steps that each leave a
// valid tree, and whoever passes by finishes what another thread left half done:
//
// - Split (tree_split.cpp): allocate the right half (unreachable), replace the node by
//   its left half whose `next` names the right half (now reachable through `next`), then
//   teach the parent the separator (or hoist a new root). A descent that finds a key at or
//   above a node's hi moves right and tells the parent itself.
// - Merge (tree_merge.cpp): the parent announces it (`merging_child`), the child is capped
//   (`merging`: closed to writes), its entries are absorbed into its left sibling (which
//   then covers the child's range and skips it in the chain), the parent drops the child's
//   entry, and the child's page is freed. Every read of a parent through
//   node_view_of_page first finishes the merge it announces, so readers never route to a
//   capped child for long; a descent that still meets one restarts from the root.
// - Root hoist: a new index root over the old root and its right half, swapped into the
//   META page (one winner per old root) and then into the tree's in-memory root.
//
// Node versions stay readable while the caller's EpochGuard is pinned, so a walk may keep
// views of pages that have moved on; every install compares against the view it read.
// The tree's in-memory root is an atomic page id: descents load it (acquire), only the
// winner of the META swap changes it (compare-and-swap from the old root, acq_rel), so
// every descent starts at a root whose page is fully installed.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/node.h"
#include "context.h"
#include "pagecache/page_cache.h"
#include "vorl/db.h"
#include "vorl/result.h"

namespace vorl {

// Node reads one descent may make; reaching it means the tree is broken.
inline constexpr std::uint64_t MAX_DESCENT_STEPS = 1'000'000;
// Entry counts above which a node is split, below which it may be merged.
inline constexpr std::size_t kLeafSplitThreshold = 16;
inline constexpr std::size_t kIndexSplitThreshold = 256;
inline constexpr std::size_t kLeafMergeThreshold = 4;
inline constexpr std::size_t kIndexMergeThreshold = 64;

struct TreeShared {
  SharedBytes name;
  EngineContext context;
  // What the algorithms change pages through: the context's page cache, or what a test
  // puts in front of it.
  std::shared_ptr<PageOps> pages;
  std::atomic<PageId> root;

  TreeShared(SharedBytes name, EngineContext context, std::shared_ptr<PageOps> pages, PageId root);
  TreeShared(const TreeShared&) = delete;
  TreeShared& operator=(const TreeShared&) = delete;
  // The last handle flushes the log until a flush has nothing left to write.
  ~TreeShared();
};

// A node page as read: the version (its PageView, the expected value of a later change)
// and its id.
struct View {
  PageView node_view;
  PageId pid = 0;

  // The logged size of the version's page. Computed when asked: only the debug text does,
  // and every descent step would otherwise walk the page's versions for it.
  std::uint64_t size() const noexcept { return node_view->size(); }
  // The version's node; fatal when the page holds none.
  const Node& node() const;
  // View { node_view: NodeView(PageView { .. }), pid: 3, size: 120 }
  std::string debug() const;
};

// A new handle of the tree `name` whose root page is `root`, carrying a copy of `context`
// and changing pages through its page cache.
Tree open_tree(SharedBytes name, const EngineContext& context, PageId root);

// A tree handle over any PageOps (tests put an in-memory one or a decorator here).
Tree open_tree_over(SharedBytes name, EngineContext context, std::shared_ptr<PageOps> pages, PageId root);

// Makes the first pages of a new tree (an index root over one empty leaf), stores the root
// under `name` in the META page, and returns the root's id. Refused (ReportableBug) when
// the name already has a root.
Result<PageId> create_tree_root(PageOps& pages, ByteSpan name);

namespace tree_detail {

// The View of a page holding a node, after finishing any merge it announces; none when the
// page was freed.
Result<std::optional<View>> node_view_of_page(TreeShared& tree, PageId pid, EpochGuard& guard);
// A View of the page as it is, without finishing an announced merge.
Result<std::optional<View>> raw_view_of_page(TreeShared& tree, PageId pid, EpochGuard& guard);

// The leaf covering `key`, doing the structural work the walk meets on its way. With
// `parent`, also the index node the walk passed last (none when the leaf was reached
// otherwise); a scan takes the pages that follow the leaf from it as read-ahead hints.
Result<View> view_for_key(TreeShared& tree, ByteSpan key, EpochGuard& guard, std::optional<View>* parent = nullptr);

Result<void> split_overfull_node(TreeShared& tree, const View& view, const std::optional<View>& parent,
                                 PageId root_pid, EpochGuard& guard);
// Inserts (separator, child) into a private copy of an index node; false when the node
// already holds the separator.
bool parent_split(Node& index_node, const SharedBytes& separator, PageId child);
// True when this call installed the new root.
Result<bool> root_hoist(TreeShared& tree, PageId from, PageId to, const SharedBytes& separator, EpochGuard& guard);

// The two halves of an over-full node and the separator where the right one begins.
struct Halves {
  Node left;
  Node right;
  SharedBytes separator;
};
Halves halve_node(const Node& node);

Result<void> merge_underfull_child(TreeShared& tree, const View& parent, PageId child, EpochGuard& guard);

// The tree dump; it ends on freed pages, errors and loops.
std::string tree_fmt(TreeShared& tree);

// A node's prefix length never exceeds what its byte holds.
inline constexpr std::size_t kMaxPrefixLen = 255;

// The length of the common prefix of two keys.
inline std::size_t common_prefix(ByteSpan a, ByteSpan b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// "assertion `left == right` failed: message\n  left: a\n right: b"
[[noreturn]] void assert_eq_failed(const std::string& left, const std::string& right, const std::string& message = "");

}  // namespace tree_detail

}  // namespace vorl
