// The tree dump, level by level along the `next` chains.
//
// It is written while writers keep working (and while a fatal error is being reported),
// so it states what it finds instead of asserting: a level whose chain skips a child its
// parent still names (an absorb not yet confirmed) is noted in the dump, and a chain that
// comes back to a page already printed ends the dump.
#include <fmt/format.h>

#include <set>

#include "base/node.h"
#include "platform/fatal_texts.h"
#include "tree.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl::tree_detail {

namespace {

constexpr std::string_view kTarget = "vorl::tree";

std::string pid_set_debug(const std::set<PageId>& pids) { return fmt::format("{{{}}}", fmt::join(pids, ", ")); }

}  // namespace

std::string tree_fmt(TreeShared& tree) {
  EpochGuard guard;
  const PageId root = tree.root.load(std::memory_order_acquire);
  std::set<PageId> expected{root};
  std::set<PageId> seen;
  std::set<PageId> next_level;

  std::string out = "Tree: \n\t" + tree.pages->ids_debug() + "\n\tlevel 0:\n";
  PageId cursor = root;
  PageId leftmost = root;
  std::uint64_t level = 0;
  // A merge between its absorb and its confirmation: the parent still names a child the
  // chain already skips.
  auto note_unseen = [&] {
    if (!expected.empty()) out += "\texpected pids " + pid_set_debug(expected) + " but never saw them on this level\n";
  };
  for (;;) {
    Result<std::optional<View>> read = node_view_of_page(tree, cursor, guard);
    if (!read.ok() || !read.value()) {
      VORL_ERROR(kTarget, "Tree::fmt failed to read node {} that has been freed", cursor);
      return out;
    }
    const View& view = *read.value();
    expected.erase(cursor);
    if (!seen.insert(cursor).second) {
      VORL_ERROR(kTarget, "detected a loop while iterating over the Tree. pid {} was encountered multiple times", cursor);
      out += fmt::format("\t\tloop: pid {} was encountered multiple times\n", cursor);
      return out;
    }
    const Node& node = view.node();
    out += fmt::format("\t\t{}: {}\n", cursor, node_debug(node));
    if (node.is_index()) next_level.insert(node.index().pointers.begin(), node.index().pointers.end());
    if (node.next) {
      cursor = *node.next;
      continue;
    }

    Result<std::optional<View>> first = node_view_of_page(tree, leftmost, guard);
    if (!first.ok() || !first.value()) {
      out += "\tleftmost node " + std::to_string(leftmost) + " of the level can no longer be read\n";
      return out;
    }
    const Node& left = first.value()->node();
    if (left.is_leaf()) {
      note_unseen();
      return out;
    }
    if (left.index().pointers.empty()) fatal(fatal_texts::kTryingDebugPrintEmpty);
    cursor = leftmost = left.index().pointers.front();
    ++level;
    out += fmt::format("\n\tlevel {}:\n", level);
    note_unseen();
    expected = std::move(next_level);
    next_level.clear();
  }
}

}  // namespace vorl::tree_detail
