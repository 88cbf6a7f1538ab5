#pragma once
// A fresh tree over the in-memory page store, optionally behind a decorator.
#include <functional>
#include <memory>

#include "testing/mem_pages.h"
#include "tree.h"
#include "vorl/fatal.h"

namespace vorl::testing {

struct TestTree {
  std::shared_ptr<void> owner;      // what must outlive the tree (a directory); released last
  std::shared_ptr<MemPages> store;  // none for a tree over the page cache
  std::shared_ptr<PageOps> pages;   // what the tree uses: the store, a decorator, the page cache
  Tree tree;
};

// `wrap` may put a decorator in front of the store.
inline TestTree new_mem_tree(
    const std::function<std::shared_ptr<PageOps>(std::shared_ptr<PageOps>)>& wrap = nullptr) {
  auto store = std::make_shared<MemPages>();
  std::shared_ptr<PageOps> pages = wrap ? wrap(store) : store;
  Result<PageId> root = create_tree_root(*pages, SharedBytes("test").bytes());
  if (!root.ok()) fatal("cannot create a test tree: " + root.error().display());
  Tree tree = open_tree_over(SharedBytes("test"), EngineContext{}, pages, root.value());
  return TestTree{nullptr, std::move(store), std::move(pages), std::move(tree)};
}

}  // namespace vorl::testing
