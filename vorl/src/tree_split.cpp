// Node split and root hoist: three compare-and-swap steps, each leaving a valid tree.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/metrics.h"
#include "platform/fatal_texts.h"
#include "tree.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl::tree_detail {

namespace {

constexpr std::string_view kTarget = "vorl::tree";
// The in-memory root lags the META swap only while the hoist before ours is between its
// two swaps: spin briefly, then yield, then sleep, so a preempted hoister gets the core.
constexpr int kRootWaitSpins = 64;
// With these limits, attempts 0 to 63 retry at once, 64 to 127 yield, and from 128 on each failed
// attempt sleeps for kRootWaitSleep.
constexpr int kRootWaitYields = 64;
constexpr auto kRootWaitSleep = std::chrono::microseconds(50);

// Moves the stored keys of a node from prefix length `old_len` (taken from `lo_of_old`) to
// `new_len`.
void reprefix(std::vector<SharedBytes>& keys, ByteSpan lo_of_old, std::size_t old_len, std::size_t new_len) {
  // With an unchanged length the stored bytes are already right, so the rebuild of the keys is
  // skipped.
  if (old_len == new_len) return;
  ByteSpan leading = lo_of_old.first(old_len);
  for (SharedBytes& key : keys) key = SharedBytes::rebuild_key_with_prefix(leading, key, new_len);
}

// An empty lo or hi means no bound on that side. A half has the separator on one side, so two
// empty bounds are fatal. The prefix has to fit inside both bounds, which leaves a node with an
// open side at prefix length 0.
void check_bounds(const Node& node, std::string_view name) {
  if (node.lo.empty() && node.hi.empty()) fatal(fmt::format(fatal_texts::kAssertLoEmptyHiEmpty, name));
  if (node.lo.empty() && node.prefix_len > 0) fatal(fmt::format(fatal_texts::kAssertLoEmptyPrefixLen, name));
  if (node.lo.size() < node.prefix_len) fatal(fmt::format(fatal_texts::kAssertLoLenPrefixLen, name, name));
  if (node.hi.size() < node.prefix_len) fatal(fmt::format(fatal_texts::kAssertHiLenPrefixLen, name, name));
}

void check_order(const Node& node) {
  // An open side has nothing to compare, so the order is tested only when both bounds are set.
  // Equal bounds are fatal too, as they would leave an empty key range.
  if (!node.lo.empty() && !node.hi.empty() && !(node.lo < node.hi)) fatal(node_debug(node));
}

}  // namespace

// Builds both halves without changing the source; left.next is left to the caller, because right
// has no page id yet. The source needs at least three entries so that `keep` is a valid index: n =
// 3 gives halves of two and one, n = 8 gives five and three.
Halves halve_node(const Node& node) {
  const std::size_t n = node.len();
  const std::size_t keep = n / 2 + 1;
  const std::size_t old_prefix = node.prefix_len;
  ByteSpan leading = node.lo.bytes().first(old_prefix);

  // Left is later installed under the old page id, so it takes over lo and the merge state. Right
  // takes over hi and the link to the next sibling.
  Node left;
  left.lo = node.lo;
  left.merging_child = node.merging_child;
  left.merging = node.merging;
  Node right;
  right.hi = node.hi;
  right.next = node.next;

  SharedBytes separator;
  if (node.is_leaf()) {
    const Leaf& leaf = node.leaf();
    ByteSpan last_left = leaf.key(keep - 1);
    ByteSpan first_right = leaf.key(keep);
    const std::size_t c = common_prefix(last_left, first_right);
    // The shortest key that still parts the halves is enough. If left ends in "apple" and right
    // begins with "apricot", they share two bytes and the separator ends in "apr", which sorts
    // after the first and not after the second.
    separator = SharedBytes::join(leading, first_right.first(std::min(c + 1, first_right.size())));
  } else {
    // An index half takes the whole key, so that right.lo equals its first key and the child
    // stored there covers the range from lo on.
    separator = SharedBytes::join(leading, node.index().keys[keep].bytes());
  }
  if (separator.empty()) fatal(fatal_texts::kAssertSplitPointEmpty);

  right.lo = separator;
  const std::size_t right_prefix =
      node.hi.empty() ? 0 : std::min(common_prefix(separator.bytes(), node.hi.bytes()), kMaxPrefixLen);
  // The separator and hi both start with the old prefix, so a narrower range can only keep or
  // lengthen it. A shorter one means the bounds were already broken.
  if (right_prefix < old_prefix) {
    fatal(fmt::format(fatal_texts::kNewPrefixLengthGreater, right_prefix, old_prefix));
  }
  right.prefix_len = static_cast<std::uint8_t>(right_prefix);
  left.hi = separator;
  const std::size_t left_prefix = std::min(common_prefix(node.lo.bytes(), separator.bytes()), kMaxPrefixLen);
  left.prefix_len = static_cast<std::uint8_t>(left_prefix);

  if (node.is_leaf()) {
    // Keys move from the old prefix to each half's: the old leading bytes go back in front,
    // and the new prefix's come off.
    const Leaf& leaf = node.leaf();
    auto half = [&](std::size_t from, std::size_t to, std::size_t prefix) {
      // Keys between two bounds share whatever prefix the bounds share: from "user10" to "user20"
      // that is "user". If the length has not changed, the range can be taken without rebuilding
      // keys.
      return prefix == old_prefix ? leaf.range(from, to) : leaf.range(from, to, leading, prefix);
    };
    left.data = half(0, keep, left_prefix);
    right.data = half(keep, n, right_prefix);
  } else {
    const Index& index = node.index();
    Index l, r;
    l.keys.assign(index.keys.begin(), index.keys.begin() + keep);
    l.pointers.assign(index.pointers.begin(), index.pointers.begin() + keep);
    r.keys.assign(index.keys.begin() + keep, index.keys.end());
    r.pointers.assign(index.pointers.begin() + keep, index.pointers.end());
    reprefix(r.keys, node.lo.bytes(), old_prefix, right_prefix);
    reprefix(l.keys, node.lo.bytes(), old_prefix, left_prefix);
    left.data = std::move(l);
    right.data = std::move(r);
  }

  if (left.hi.empty() && left.prefix_len != 0) assert_eq_failed(std::to_string(left.prefix_len), "0");
  check_bounds(left, "self");
  check_bounds(right, "right");
  check_order(left);
  check_order(right);
  return Halves{std::move(left), std::move(right), std::move(separator)};
}

namespace {

// Gives back a page that was allocated here but never linked from the tree. Nothing else should
// hold its id, so a refusal is fatal rather than retried.
Result<void> free_allocated(TreeShared& tree, PageId pid, const PageView& view, EpochGuard& guard) {
  VORL_TRY_ASSIGN(auto freed, tree.pages->free_page(pid, view, guard));
  if (!freed.is_installed()) fatal(fatal_texts::kCouldNotFreeAllocatedPage + free_refusal_debug(freed));
  return {};
}

}  // namespace

// Installs the halves in an order that keeps all keys reachable: right first, then left pointing
// to it, then the entry in the parent or a new root. Losing a race to another thread is not an
// error to the caller.
Result<void> split_overfull_node(TreeShared& tree, const View& view, const std::optional<View>& parent, PageId root_pid,
                                 EpochGuard& guard) {
  VORL_TRACE(kTarget, "splitting node {}", view.pid);
  force_metrics();
  Halves halves = halve_node(view.node());

  // Right has to exist before left is published, since left.next needs its page id.
  VORL_TRY_ASSIGN(auto allocated, tree.pages->allocate_page(PageUpdate::node(std::move(halves.right)), guard));
  const auto [right_pid, right_view] = allocated;
  if (right_pid == 0) fatal(fatal_texts::kAssertNewPid0);
  halves.left.next = right_pid;

  VORL_TRY_ASSIGN(auto replaced, tree.pages->replace(view.pid, view.node_view, std::move(halves.left), guard));
  // The node changed after `view` was taken, so the halves are stale. The split is dropped and the
  // right page, which no node points to, is freed.
  if (!replaced.is_installed()) {
    force_metrics();
    return free_allocated(tree, right_pid, right_view, guard);
  }
  force_metrics();

  if (parent) {
    Node copy = node_clone(parent->node(), 1);
    if (!parent_split(copy, halves.separator, right_pid)) return {};
    VORL_TRY_ASSIGN(auto taught, tree.pages->replace(parent->pid, parent->node_view, std::move(copy), guard));
    (void)taught;  // lost: a later descent finds the right half through `next` and retries
    return {};
  }
  // A lost hoist is no failure: left.next already leads to the right half.
  VORL_TRY_ASSIGN(bool hoisted, root_hoist(tree, root_pid, right_pid, halves.separator, guard));
  (void)hoisted;
  return {};
}

// Adds the separator and child at the same position in both arrays, which must stay parallel and
// sorted. With keys "", "g", "p" and children 1, 2, 3, adding "k" for child 9 gives "", "g", "k",
// "p" and 1, 2, 9, 3. Returns false and leaves the node alone if the separator is already there.
bool parent_split(Node& node, const SharedBytes& separator, PageId child) {
  if (!node.is_index()) fatal(fatal_texts::kTriedAttachParentSplitLeaf);
  Index& index = node.index();
  SharedBytes encoded(node_suffix(node, separator.bytes()));
  auto it = std::lower_bound(index.keys.begin(), index.keys.end(), encoded);
  if (it != index.keys.end() && *it == encoded) {
    VORL_DEBUG("vorl::node",
               "parent_split skipped because parent already contains child at split point due to deep race");
    return false;
  }
  // The position is taken before the insert, which invalidates the iterator.
  const auto pos = it - index.keys.begin();
  index.keys.insert(it, std::move(encoded));
  index.pointers.insert(index.pointers.begin() + pos, child);
  return true;
}

Result<bool> root_hoist(TreeShared& tree, PageId from, PageId to, const SharedBytes& separator, EpochGuard& guard) {
  Node root;
  // The empty key sorts first, so keys below the separator go to `from` and the rest to `to`.
  root.data = Index{{SharedBytes(), separator}, {from, to}};
  VORL_TRY_ASSIGN(auto allocated, tree.pages->allocate_page(PageUpdate::node(std::move(root)), guard));
  const auto [new_root, new_view] = allocated;
  VORL_DEBUG(kTarget, "allocated pid {} in root_hoist", new_root);

  VORL_TRY_ASSIGN(RootSwap swap, tree.pages->swap_root_in_meta(tree.name.bytes(), from, new_root, guard));
  if (swap.done) {
    VORL_DEBUG(kTarget, "root hoist from {} to {} successful", from, new_root);
    force_metrics();
    // Only the hoist that won the META swap from `from` gets here; the one before it may
    // not have moved the in-memory root to `from` yet.
    for (int attempt = 0;; ++attempt) {
      // A failed exchange overwrites `expected` with the value it saw, so it is set again on each
      // attempt. Otherwise the next attempt could replace a root other than `from`.
      PageId expected = from;
      if (tree.root.compare_exchange_weak(expected, new_root, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return true;
      }
      if (attempt < kRootWaitSpins) continue;
      if (attempt < kRootWaitSpins + kRootWaitYields) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(kRootWaitSleep);
      }
    }
  }
  VORL_DEBUG(kTarget, "root hoist from {} to {} failed: {}", from, new_root, swap.debug());
  // META never named the new root, so no descent can have reached it and its page can be freed.
  VORL_TRY(free_allocated(tree, new_root, new_view, guard));
  return false;
}

}  // namespace vorl::tree_detail
