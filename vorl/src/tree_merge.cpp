// Node merge: cap the child, absorb it into its left sibling, confirm on the parent, free
// the child. Any thread may drive any step; each is one compare-and-swap of one page.
#include <fmt/format.h>

#include <algorithm>

#include "base/metrics.h"
#include "platform/fatal_texts.h"
#include "tree.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl::tree_detail {

namespace {

// Drives one announced node merge from capping the child to freeing its page. The capped view is
// taken first and reused: its entries are copied into the left sibling, and its version is what
// the final free compares against. The order is fixed, because the parent may drop the child only
// once a left sibling covers its range, and the page may be freed only once the parent has dropped
// it. Several threads can run the same merge at once; each step detects that another thread got
// there first and either carries on from that state or returns success.
constexpr std::string_view kTarget = "vorl::tree";

std::string optional_pid_debug(const std::optional<PageId>& pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// The left sibling with the child's entries appended.
Node absorb(const Node& left, const Node& child) {
  if (left.is_index() != child.is_index()) fatal(fatal_texts::kMergeIncompatibleData);
  Node merged = node_clone(left, child.len());  // the lists take the child's entries without moving again
  // The merged node spans [left.lo, child.hi), so only bytes shared by those two bounds can be
  // stripped from its keys. With left.lo "user10" and child.hi "user30" the prefix is 4, so a left
  // key stored as "5" under the 5-byte prefix "user1" becomes "15". An empty child.hi gives prefix
  // 0, and keys are stored whole.
  const std::size_t prefix = std::min(common_prefix(left.lo.bytes(), child.hi.bytes()), kMaxPrefixLen);
  ByteSpan left_leading = left.lo.bytes().first(left.prefix_len);
  ByteSpan child_leading = child.lo.bytes().first(child.prefix_len);
  if (merged.is_index()) {
    std::vector<SharedBytes>& keys = merged.index().keys;
    if (left.prefix_len != prefix) {
      for (SharedBytes& key : keys) key = SharedBytes::rebuild_key_with_prefix(left_leading, key, prefix);
    }
    for (const SharedBytes& key : child.index().keys) {
      keys.push_back(child.prefix_len == prefix ? key
                                                : SharedBytes::rebuild_key_with_prefix(child_leading, key, prefix));
    }
    const auto& pointers = child.index().pointers;
    merged.index().pointers.insert(merged.index().pointers.end(), pointers.begin(), pointers.end());
  } else {
    // Each side's keys move to the merged prefix: their own leading bytes go back in front,
    // and the new prefix's come off.
    const bool left_moves = left.prefix_len != prefix;
    const bool child_moves = child.prefix_len != prefix;
    // A side already at the merged prefix gets an empty span and 0, meaning its keys are taken as
    // stored.
    merged.data = Leaf::concat(left.leaf(), left_moves ? left_leading : ByteSpan{}, left_moves ? prefix : 0,
                               child.leaf(), child_moves ? child_leading : ByteSpan{}, child_moves ? prefix : 0);
  }
  merged.prefix_len = static_cast<std::uint8_t>(prefix);
  // Taking over the child's hi and next in the same new node widens the range and unlinks the
  // child from the chain in one swap.
  merged.hi = child.hi;
  merged.next = child.next;
  return merged;
}

// Steps 3 and 4: find the child's left sibling and absorb the child into it, unless an
// earlier helper already did.
Result<void> absorb_into_left_sibling(TreeShared& tree, const Node& parent, PageId parent_pid, PageId child_pid,
                                      const View& child, EpochGuard& guard) {
  if (!parent.is_index()) fatal(fatal_texts::kUnwrapNone);
  const auto& pointers = parent.index().pointers;
  auto found = std::find(pointers.begin(), pointers.end(), child_pid);
  if (found == pointers.end()) fatal(fatal_texts::kUnwrapNone);
  std::size_t position = static_cast<std::size_t>(found - pointers.begin());
  // The first pointer has no left neighbour under this parent, so such a child could not be
  // absorbed.
  if (position == 0) fatal(fatal_texts::kMergingChildMustLeftmost);
  (void)parent_pid;

  // The parent's neighbouring pointer is only a starting guess: that node may have split without
  // the parent knowing yet, so the loop walks right through next until it meets the child.
  std::size_t left_position = position - 1;
  PageId cursor = pointers[left_position];
  const Node& child_node = child.node();
  for (;;) {
    VORL_TRACE(kTarget, "cursor_pid is {} while looking for left sibling", cursor);
    VORL_TRY_ASSIGN(std::optional<View> read, node_view_of_page(tree, cursor, guard));
    if (!read) {
      VORL_TRACE(kTarget, "couldn't retrieve frags for freed (possibly outdated) prospective left sibling with pid {}",
                 cursor);
      // A freed candidate sends the search one pointer further left; running out of pointers
      // counts as success.
      if (left_position == 0) {
        VORL_TRACE(
            kTarget,
            "failed to find any left sibling for merging pid {}, which means this merge must have already completed.",
            child_pid);
        return {};
      }
      cursor = pointers[--left_position];
      continue;
    }
    const Node& node = read->node();
    // Tested before the hi check below, because the true left sibling has hi equal to the child's
    // lo and would be taken there for a finished absorb.
    if (node.next == child_pid) {
      VORL_TRACE(kTarget, "found left sibling pid {} points to merging node pid {}", cursor, child_pid);
      Node merged = absorb(node, child_node);
      VORL_TRY_ASSIGN(auto replaced, tree.pages->replace(cursor, read->node_view, std::move(merged), guard));
      if (replaced.is_installed()) {
        VORL_TRACE(kTarget, "merged node pid {} into left sibling pid {}", child_pid, cursor);
        return {};
      }
      VORL_TRACE(kTarget, "failed to merge pid {} into pid {} due to cas failure", child_pid, cursor);
      // The cursor stays put, so the same page is read again; if another helper won with this
      // absorb, next no longer names the child and the checks below end the walk.
      continue;
    }
    // Reaching the child's lo without pointing at the child means its range is already covered.
    // For a child [m, t), the sibling [a, m) becomes [a, t) after the absorb, and "t" is not below
    // "m".
    if (!node.hi.empty() && !(node.hi < child_node.lo)) {
      VORL_TRACE(kTarget, "cursor pid {} has hi key {}, which is >= merging child pid {}'s lo key of {}, breaking",
                 cursor, node.hi.debug(), child_pid, child_node.lo.debug());
      return {};
    }
    // An absorbed rightmost child ends here: its sibling inherited an empty hi and no next.
    if (!node.next) {
      VORL_TRACE(kTarget, "hit the right side of the tree without finding a left sibling for merging child pid {}",
                 child_pid);
      return {};
    }
    VORL_TRACE(kTarget, "traversing from cursor pid {} to right sibling pid {}", cursor, optional_pid_debug(node.next));
    cursor = *node.next;
  }
}

}  // namespace

Result<void> merge_underfull_child(TreeShared& tree, const View& parent_view, PageId child_pid, EpochGuard& guard) {
  force_metrics();
  const PageId parent_pid = parent_view.pid;
  VORL_TRACE(kTarget, "merging child pid {} of parent pid {}", child_pid, parent_pid);

  // Cap the child: no write is linked to it from now on.
  View capped;
  for (;;) {
    VORL_TRY_ASSIGN(std::optional<View> child, node_view_of_page(tree, child_pid, guard));
    // Already freed, so another helper has completed every step.
    if (!child) return {};
    if (child->node().merging) {
      VORL_TRACE(kTarget, "child pid {} already merging", child_pid);
      // Another helper's cap serves equally well; this thread joins the merge from here.
      capped = *child;
      break;
    }
    VORL_TRY_ASSIGN(auto linked, tree.pages->link(child_pid, child->node_view, Link::child_merge_cap(), guard));
    if (linked.is_installed()) {
      VORL_TRACE(kTarget, "child pid {} merge capped", child_pid);
      // Keeps the version produced by the link, not the one read before it, since free_page must
      // compare against the page's current version.
      capped = View{linked.view(), child_pid};
      break;
    }
    VORL_TRACE(kTarget, "child pid {} merge cap failed, retrying", child_pid);
  }

  VORL_TRY(absorb_into_left_sibling(tree, parent_view.node(), parent_pid, child_pid, capped, guard));

  // Confirm on the parent. A lost race re-reads the parent as it is (without helping the
  // merge it announces, which is this one) and tries again while it still names the child.
  VORL_TRACE(kTarget, "trying to install parent merge confirmation of merged child pid {} for parent pid {}", child_pid,
             parent_pid);
  View parent = parent_view;
  for (;;) {
    // Only one helper can install this confirmation, and that helper alone goes on to free the
    // child.
    VORL_TRY_ASSIGN(auto linked, tree.pages->link(parent_pid, parent.node_view, Link::parent_merge_confirm(), guard));
    if (linked.is_installed()) {
      VORL_TRACE(kTarget, "ParentMergeConfirm succeeded on parent pid {}, now freeing child pid {}", parent_pid,
                 child_pid);
      break;
    }
    VORL_TRY_ASSIGN(std::optional<View> reread, raw_view_of_page(tree, parent_pid, guard));
    if (!reread) {
      VORL_TRACE(kTarget, "failed to confirm merge on parent pid {}, which was freed", parent_pid);
      return {};
    }
    VORL_TRACE(kTarget, "failed to confirm merge on parent pid {}, trying again", parent_pid);
    const std::optional<PageId> now = reread->node().merging_child;
    // Also true when the parent announces no merge at all. Returning here leaves the free to the
    // helper whose confirmation was installed.
    if (now != child_pid) {
      VORL_TRACE(
          kTarget,
          "someone else must have already completed the merge, and now the merging child for parent pid {} is {}",
          parent_pid, optional_pid_debug(now));
      return {};
    }
    parent = *reread;
  }

  VORL_TRY_ASSIGN(auto freed, tree.pages->free_page(child_pid, capped.node_view, guard));
  // Losing this swap is fatal, not retried: the child is closed to writes and only the confirming
  // thread frees it, so its page must still be at the capped version.
  if (!freed.is_installed()) {
    VORL_TRACE(kTarget, "someone was able to reuse freed merged pid {}", child_pid);
    fatal(fatal_texts::kSomehowMergingChildReused);
  }
  VORL_TRACE(kTarget, "freed merged pid {}", child_pid);
  VORL_TRACE(kTarget, "finished with merge of pid {}", child_pid);
  return {};
}

}  // namespace vorl::tree_detail
