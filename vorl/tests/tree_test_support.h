#pragma once
// Helpers of the tree tests: byte views of texts, trees built page by page, and a walk
// that checks every level of a tree.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/epoch.h"
#include "testing/internals.h"
#include "testing/mem_pages.h"
#include "testing/mem_tree.h"
#include "tree.h"

namespace vorl::testing {

inline std::span<const std::uint8_t> sp(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string str(const SharedBytes& b) { return b.to_string(); }
inline std::optional<std::string> str(const std::optional<SharedBytes>& b) {
  return b ? std::optional<std::string>(b->to_string()) : std::nullopt;
}

// The current node of a page (without finishing merges), or none.
inline std::optional<Node> read_node(TestTree& t, PageId pid) {
  EpochGuard guard;
  auto view = tree_detail::raw_view_of_page(testing::Internals::shared(t.tree), pid, guard);
  if (!view.ok() || !view.value()) return std::nullopt;
  return node_clone(view.value()->node());
}

inline std::size_t versions_of(TestTree& t, PageId pid) {
  EpochGuard guard;
  auto view = t.pages->get(pid, guard);
  return view.ok() && view.value() ? view.value().value()->cache_infos.size() : 0;
}

// Page ids handed out and not freed (after the deferred returns of freed ids have run).
inline std::size_t pages_in_use(TestTree& t) {
  epoch::flush();
  if (t.store) return t.store->pages_in_use();
  auto* pc = dynamic_cast<PageCache*>(t.pages.get());
  return pc ? pc->max_pid() - pc->free_ids().size() : 0;
}

// The page id of the leaf covering `key`.
inline PageId leaf_pid(TestTree& t, std::string_view key) {
  EpochGuard guard;
  auto view = tree_detail::view_for_key(testing::Internals::shared(t.tree), sp(key), guard);
  EXPECT_TRUE(view.ok());
  return view.ok() ? view.value().pid : 0;
}

struct Shape {
  std::size_t levels = 0;
  std::size_t nodes = 0;
  std::size_t empty_leaves = 0;
  std::vector<std::string> keys;  // every leaf key, left to right
};

// Walks every level along `next` from the root's leftmost descendants and checks: the
// chain of a level is contiguous (each lo is the previous hi, the first lo and the last hi
// empty), stored keys ascend and lie within their node's bounds.
inline Shape walk_levels(TestTree& t) {
  Shape shape;
  std::optional<PageId> leftmost = testing::Internals::shared(t.tree).root.load();
  while (leftmost) {
    ++shape.levels;
    std::optional<PageId> cursor = leftmost;
    leftmost.reset();
    SharedBytes expected_lo;
    bool first = true;
    while (cursor) {
      std::optional<Node> node = read_node(t, *cursor);
      if (!node) {
        ADD_FAILURE() << "freed page " << *cursor << " in a level chain";
        return shape;
      }
      ++shape.nodes;
      EXPECT_EQ(node->lo, expected_lo) << "gap or overlap before page " << *cursor;
      EXPECT_FALSE(node->merging_child) << "merge left announced on " << *cursor;
      if (first && node->is_index()) leftmost = node->index().pointers.front();
      first = false;
      const std::vector<SharedBytes> keys = node->is_index() ? node->index().keys : node->leaf().keys();
      if (node->is_leaf() && keys.empty()) ++shape.empty_leaves;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        SharedBytes whole = SharedBytes::join(node->lo.bytes().first(node->prefix_len), keys[i].bytes());
        if (i > 0) {
          EXPECT_LT(keys[i - 1], keys[i]) << "keys out of order in " << *cursor;
        }
        if (node->is_leaf()) {
          EXPECT_FALSE(whole < node->lo) << "key below lo in " << *cursor;
          EXPECT_TRUE(node->hi.empty() || whole < node->hi) << "key at or above hi in " << *cursor;
          shape.keys.push_back(whole.to_string());
        }
      }
      expected_lo = node->hi;
      cursor = node->next;
      if (!cursor) {
        EXPECT_TRUE(node->hi.empty()) << "the last node of a level is bounded";
      }
    }
  }
  return shape;
}

// A tree whose root index has one leaf per entry of `leaves` (each: lo, keys), chained.
inline TestTree tree_of_leaves(const std::vector<std::pair<std::string, std::vector<std::string>>>& leaves) {
  TestTree t = new_mem_tree();
  EpochGuard guard;
  std::vector<PageId> pids;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    auto allocated = t.pages->allocate_page(PageUpdate::node(Node{}), guard);
    pids.push_back(allocated.value().first);
  }
  Node root;
  Index index;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    Node leaf;
    leaf.lo = SharedBytes(leaves[i].first);
    if (i + 1 < leaves.size()) {
      leaf.hi = SharedBytes(leaves[i + 1].first);
      leaf.next = pids[i + 1];
    }
    std::vector<SharedBytes> keys;
    std::vector<SharedBytes> values;
    for (const std::string& k : leaves[i].second) {
      keys.emplace_back(k);
      values.emplace_back("v:" + k);
    }
    leaf.data = Leaf(keys, values);
    auto view = t.pages->get(pids[i], guard).value().value();
    (void)t.pages->replace(pids[i], view, std::move(leaf), guard);
    index.keys.emplace_back(leaves[i].first);
    index.pointers.push_back(pids[i]);
  }
  root.data = std::move(index);
  PageId root_pid = testing::Internals::shared(t.tree).root.load();
  auto view = t.pages->get(root_pid, guard).value().value();
  (void)t.pages->replace(root_pid, view, std::move(root), guard);
  return t;
}

}  // namespace vorl::testing
