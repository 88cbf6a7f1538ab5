// The descent to a key's leaf, and the single-key reads and writes over it.
// g++ 12 reports a false maybe-uninitialized inside std::variant's move of an optional
// SharedBytes (CasOutcome, a write attempt) under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "tree.h"

#include <fmt/format.h>

#include <vector>

#include "base/concurrency_control.h"
#include "base/metrics.h"
#include "platform/corruption.h"
#include "platform/fatal_texts.h"
#include "platform/key_compare.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {
constexpr std::string_view kTarget = "vorl::tree";
constexpr std::string_view kMetaTarget = "vorl::meta";
}  // namespace

TreeShared::TreeShared(SharedBytes name_, EngineContext context_, std::shared_ptr<PageOps> pages_, PageId root_)
    : name(std::move(name_)), context(std::move(context_)), pages(std::move(pages_)), root(root_) {}

TreeShared::~TreeShared() {
  if (!context.pagecache) return;
  for (;;) {
    Result<std::uint64_t> flushed = [&]() -> Result<std::uint64_t> {
      // A broken invariant cannot leave a destructor: it is reported as the flush's error.
      try {
        return context.pagecache->flush();
      } catch (const Fatal& f) {
        return DbError::reportable_bug(f.text());
      }
    }();
    if (!flushed.ok()) {
      VORL_ERROR(kTarget, "failed to flush data to disk: {}", flushed.error().debug());
      return;
    }
    if (flushed.value() == 0) return;
  }
}

const Node& View::node() const {
  const Page& page = node_view.page();
  if (!page.update) fatal(fatal_texts::kUnwrapNone);
  return page.update->as_node();
}

std::string View::debug() const {
  return fmt::format("View {{ node_view: NodeView({}), pid: {}, size: {} }}", node_view.debug(), pid, size());
}

Tree::Tree(std::shared_ptr<TreeShared> shared) noexcept : shared_(std::move(shared)) {}

Tree open_tree_over(SharedBytes name, EngineContext context, std::shared_ptr<PageOps> pages, PageId root) {
  return Tree(std::make_shared<TreeShared>(std::move(name), std::move(context), std::move(pages), root));
}

Tree open_tree(SharedBytes name, const EngineContext& context, PageId root) {
  std::shared_ptr<PageOps> pages(context.pagecache, context.pagecache.get());
  return open_tree_over(std::move(name), context, std::move(pages), root);
}

Result<PageId> create_tree_root(PageOps& pages, ByteSpan name) {
  EpochGuard guard;
  VORL_TRY_ASSIGN(auto leaf, pages.allocate_page(PageUpdate::node(Node{}), guard));
  VORL_TRACE(kMetaTarget, "allocated pid {} for leaf in new_tree for namespace {}", leaf.first,
             SharedBytes(name).debug());
  Node root;
  root.data = Index{{SharedBytes()}, {leaf.first}};
  VORL_TRY_ASSIGN(auto index, pages.allocate_page(PageUpdate::node(std::move(root)), guard));
  VORL_DEBUG(kMetaTarget, "allocated pid {} for root of new_tree {}", index.first, SharedBytes(name).debug());
  VORL_TRY_ASSIGN(RootSwap swap, pages.swap_root_in_meta(name, std::nullopt, index.first, guard));
  if (!swap.done) return DbError::reportable_bug("a tree of this name already has a root: " + swap.debug());
  return index.first;
}

namespace tree_detail {

void assert_eq_failed(const std::string& left, const std::string& right, const std::string& message) {
  fatal(fmt::format(fatal_texts::kAssertEqFailed, message.empty() ? "" : ": ", message, left, right));
}

Result<std::optional<View>> raw_view_of_page(TreeShared& tree, PageId pid, EpochGuard& guard) {
  VORL_TRY_ASSIGN(std::optional<PageView> page, tree.pages->get(pid, guard));
  if (!page) return std::optional<View>();
  View view{*page, pid};
  (void)view.node();  // a page that holds no node is a broken tree
  return std::optional<View>(view);
}

Result<std::optional<View>> node_view_of_page(TreeShared& tree, PageId pid, EpochGuard& guard) {
  for (;;) {
    VORL_TRY_ASSIGN(std::optional<View> view, raw_view_of_page(tree, pid, guard));
    if (!view) return view;
    const std::optional<PageId> merging_child = view->node().merging_child;
    if (!merging_child) return view;
    VORL_TRY(merge_underfull_child(tree, *view, *merging_child, guard));
  }
}

namespace {

// Why a descent starts again from the root. The values are the numbers its trace line
// prints, which log searches match, so they never change.
enum class Restart : int {
  PageGone = 1651,           // no node was read for the cursor
  MergeFinished = 1657,      // the node's announced merge was finished
  NodeMerging = 1661,        // the node is being merged away
  KeyBelowLo = 1670,         // the key lies left of the node
  NodeSplit = 1675,          // the node was split
  RootHoisted = 1697,        // the root grew a level
  ParentSplitUnused = 1713,  // the parent already held the separator
  MergeStarted = 1751,       // a merge of the node was started
};

// Where one descent is and what it passed on its way down.
struct Descent {
  TreeShared& tree;
  PageId cursor;
  PageId root_pid;
  std::optional<View> parent;
  std::optional<View> unsplit_parent;
  bool took_leftmost = false;
  std::uint64_t steps = 0;

  explicit Descent(TreeShared& t) : tree(t), cursor(t.root.load(std::memory_order_acquire)), root_pid(cursor) {}

  // Back to the root as it is now; the step count goes on.
  void restart(Restart reason) {
    VORL_TRACE(kTarget, "retrying at line {} when cursor was {}", static_cast<int>(reason), cursor);
    cursor = tree.root.load(std::memory_order_acquire);
    root_pid = cursor;
    parent.reset();
    unsplit_parent.reset();
    took_leftmost = false;
  }
};

// The key lies at or above the hi bound of `node` (the cursor's): the node was split and
// the key lives to its right. Moves right, noting the parent that has yet to learn of the
// split; when the node is the root, the tree first grows a level (and the walk restarts
// when this call grew it).
Result<void> move_right_or_hoist_root(Descent& d, const Node& node, EpochGuard& guard) {
  if (!node.next) fatal(fatal_texts::kHiBoundWithoutRightSibling);
  const PageId right = *node.next;
  if (d.parent) {
    if (!d.unsplit_parent) d.unsplit_parent = d.parent;
    d.cursor = right;
    return {};
  }
  if (!node.lo.empty()) {
    d.cursor = right;
    return {};
  }
  // The root itself has split: the tree grows a level.
  if (d.unsplit_parent) fatal(fatal_texts::kAssertUnsplitParentNone);
  if (d.cursor != d.root_pid) assert_eq_failed(std::to_string(d.cursor), std::to_string(d.root_pid));
  VORL_TRY_ASSIGN(bool hoisted, root_hoist(d.tree, d.root_pid, right, node.hi, guard));
  if (hoisted) {
    d.restart(Restart::RootHoisted);
  } else {
    d.cursor = right;
  }
  return {};
}

// `node` (the cursor's) is the right half of a split its parent has not learned of yet:
// teaches the parent the separator. True when the walk goes on with this node, false when
// it restarted.
Result<bool> teach_unsplit_parent(Descent& d, const Node& node, EpochGuard& guard) {
  View up = *std::exchange(d.unsplit_parent, std::nullopt);
  Node copy = node_clone(up.node(), 1);
  if (!parent_split(copy, node.lo, d.cursor)) {
    d.restart(Restart::ParentSplitUnused);
    return false;
  }
  VORL_TRY_ASSIGN(auto replaced, d.tree.pages->replace(up.pid, up.node_view, std::move(copy), guard));
  (void)replaced;  // won or lost, the walk goes on: a later walk retries a lost one
  return true;
}

}  // namespace

Result<View> view_for_key(TreeShared& tree, ByteSpan key, EpochGuard& guard, std::optional<View>* parent) {
  force_metrics();
  Descent d(tree);
  for (;;) {
    // Pages that never lead to the key: a tree damaged on disk, not a broken invariant.
    if (d.steps >= MAX_DESCENT_STEPS) {
      return corruption_found(fmt::format(fatal_texts::kCannotFindPidView, d.cursor, bytes_debug(key)));
    }
    VORL_TRY_ASSIGN(std::optional<View> read, raw_view_of_page(tree, d.cursor, guard));
    ++d.steps;
    if (!read) {
      d.restart(Restart::PageGone);
      continue;
    }
    View view = *read;
    const Node& node = view.node();

    if (node.merging_child) {
      VORL_TRY(merge_underfull_child(tree, view, *node.merging_child, guard));
      d.restart(Restart::MergeFinished);
      continue;
    }
    if (node.merging) {
      d.restart(Restart::NodeMerging);
      continue;
    }
    if (compare_key_bytes(key.data(), key.size(), node.lo.data(), node.lo.size()) < 0) {
      d.restart(Restart::KeyBelowLo);
      continue;
    }
    const std::size_t split_threshold = node.is_index() ? kIndexSplitThreshold : kLeafSplitThreshold;
    if (node.len() > split_threshold) {
      VORL_TRY(split_overfull_node(tree, view, d.parent, d.root_pid, guard));
      d.restart(Restart::NodeSplit);
      continue;
    }

    if (!node.hi.empty() && compare_key_bytes(key.data(), key.size(), node.hi.data(), node.hi.size()) >= 0) {
      VORL_TRY(move_right_or_hoist_root(d, node, guard));
      continue;
    }

    if (d.unsplit_parent) {
      VORL_TRY_ASSIGN(bool goes_on, teach_unsplit_parent(d, node, guard));
      if (!goes_on) continue;
    }

    const std::size_t merge_threshold = node.is_index() ? kIndexMergeThreshold : kLeafMergeThreshold;
    if (node.len() < merge_threshold && d.parent && !d.took_leftmost) {
      const Node& parent_node = d.parent->node();
      if (parent_node.merging_child) fatal(fatal_texts::kAssertParentMergingChildNone);
      if (!parent_node.merging) {
        VORL_TRY_ASSIGN(auto linked, tree.pages->link(d.parent->pid, d.parent->node_view,
                                                      Link::parent_merge_intention(d.cursor), guard));
        if (linked.is_installed()) {
          View announced{linked.view(), d.parent->pid};
          VORL_TRY(merge_underfull_child(tree, announced, d.cursor, guard));
          d.restart(Restart::MergeStarted);
          continue;
        }
      }
    }

    if (node.is_leaf()) {
      if (parent != nullptr) *parent = d.parent;
      return view;
    }

    auto [position, child] = index_next_node(node, key);
    d.took_leftmost = position == 0;
    d.parent = view;
    d.unsplit_parent.reset();
    d.cursor = child;
  }
}

}  // namespace tree_detail

using tree_detail::view_for_key;

namespace {

// The engine-wide read guard and the epoch pin every single-key operation holds across
// all its attempts.
struct OperationGuards {
  EpochGuard epoch;
  ConcurrencyControl::ReadGuard cc = force_concurrency_control().read();
};

struct WriteConflict {};
using WriteAttempt = std::variant<std::optional<SharedBytes>, WriteConflict>;

Result<WriteAttempt> try_write_key(TreeShared& tree, ByteSpan key, const std::optional<SharedBytes>& value,
                                   EpochGuard& guard) {
  force_metrics();
  VORL_TRY_ASSIGN(View leaf, view_for_key(tree, key, guard));
  auto [stored_key, current] = checked_leaf_pair(leaf.node(), key);
  if (!value && !current) return WriteAttempt(std::optional<SharedBytes>());
  if (value && current && *value == *current) return WriteAttempt(value);
  Link fragment = value ? Link::set(std::move(stored_key), *value) : Link::del(std::move(stored_key));
  VORL_TRY_ASSIGN(auto linked, tree.pages->link(leaf.pid, leaf.node_view, std::move(fragment), guard));
  if (!linked.is_installed()) {
    force_metrics();
    return WriteAttempt(WriteConflict{});
  }
  guard.written.push_back(leaf.pid);
  return WriteAttempt(std::move(current));
}

Result<std::optional<SharedBytes>> write_key(TreeShared& tree, ByteSpan key, std::optional<SharedBytes> value) {
  OperationGuards guards;
  for (;;) {
    if (value) {
      VORL_TRACE(kTarget, "setting key {}", bytes_debug(key));
    } else {
      VORL_TRACE(kTarget, "removing key {}", bytes_debug(key));
    }
    VORL_TRY_ASSIGN(WriteAttempt attempt, try_write_key(tree, key, value, guards.epoch));
    if (auto* previous = std::get_if<std::optional<SharedBytes>>(&attempt)) return std::move(*previous);
  }
}

Result<CasOutcome> cas_value(TreeShared& tree, Bytes key, std::optional<Bytes> expected,
                             std::optional<SharedBytes> new_value) {
  VORL_TRACE(kTarget, "cas'ing key {}", bytes_debug(key));
  force_metrics();
  OperationGuards guards;
  for (;;) {
    force_metrics();
    VORL_TRY_ASSIGN(View leaf, view_for_key(tree, key, guards.epoch));
    auto [stored_key, current] = checked_leaf_pair(leaf.node(), key);
    const bool holds =
        expected.has_value() == current.has_value() && (!current || compare_bytes(current->bytes(), *expected) == 0);
    if (!holds) return CasOutcome(CasMismatch{std::move(current), std::move(new_value)});
    Link fragment = new_value ? Link::set(std::move(stored_key), *new_value) : Link::del(std::move(stored_key));
    VORL_TRY_ASSIGN(auto linked, tree.pages->link(leaf.pid, leaf.node_view, std::move(fragment), guards.epoch));
    if (linked.is_installed()) return CasOutcome(std::monostate{});
    force_metrics();
  }
}

}  // namespace

Result<std::optional<SharedBytes>> Tree::get(Bytes key) const {
  OperationGuards guards;
  force_metrics();
  VORL_TRACE(kTarget, "getting key {}", bytes_debug(key));
  VORL_TRY_ASSIGN(View leaf, view_for_key(*shared_, key, guards.epoch));
  std::optional<SharedBytes> value;
  if (auto at = leaf_pair_for_key(leaf.node(), key)) value = leaf.node().leaf().value_shared(*at);
  guards.epoch.read.push_back(leaf.pid);
  return value;
}

Result<std::optional<SharedBytes>> Tree::insert(Bytes key, Bytes value) const {
  return write_key(*shared_, key, SharedBytes(value));
}

Result<std::optional<SharedBytes>> Tree::remove(Bytes key) const { return write_key(*shared_, key, std::nullopt); }

namespace {

// Whether a descent to `leaf` (page `pid`, the right sibling of page `landed`) would merge
// nothing: when `landed` is the last child of `parent`, the leaf is the first child of the
// parent's right sibling, and while that index node is neither underfull nor over-full and
// no merge is under way in it, neither it nor its first child is merged or split. One page
// read instead of a descent; anything unsure answers false, and the descent is made.
bool descent_would_idle(TreeShared& tree, const std::optional<View>& parent, PageId landed, PageId pid,
                        const Node& leaf, EpochGuard& guard) {
  if (!parent) return false;
  const Node& left = parent->node();
  if (!left.is_index() || !left.next || left.index().pointers.empty() || left.index().pointers.back() != landed) {
    return false;
  }
  Result<std::optional<View>> read = tree_detail::raw_view_of_page(tree, *left.next, guard);
  if (!read.ok() || !read.value()) return false;
  const Node& right = read.value()->node();
  return right.is_index() && !right.merging && !right.merging_child && right.len() >= kIndexMergeThreshold &&
         right.len() <= kIndexSplitThreshold && right.lo == leaf.lo && right.index().pointers.front() == pid;
}

}  // namespace

Result<std::optional<KeyValue>> Tree::take_first_between(Bytes after, Bytes before) const {
  // Leaves walked to the right past empty ones before giving up on the one-descent take.
  constexpr int kMaxHops = 8;
  OperationGuards guards;
  force_metrics();
  VORL_TRACE(kTarget, "taking the first key after {}", bytes_debug(after));
  for (;;) {
    std::optional<View> parent;
    VORL_TRY_ASSIGN(View view, view_for_key(*shared_, after, guards.epoch, &parent));
    const PageId landed = view.pid;
    const Leaf::Search found = view.node().leaf().search(node_suffix(view.node(), after));
    std::size_t at = found.found ? found.pos + 1 : found.pos;
    // A queue's head leaves empty out before they merge away: the successor is then in a
    // leaf to the right, reached through `next` as a scan reaches it, under the same pin.
    bool chained = true;
    // The low bounds of the emptied leaves walked past: nothing else descends to them (a
    // take descends to its bound, which lies in the leaf before them, and their keys are
    // gone), so unless this take does, they never merge away and every take walks them.
    std::vector<SharedBytes> walked;
    // The first leaf walked past, when it is the first child of an index node that keeps
    // it: a head leaf that every take walks until that node merges, with no descent of use.
    bool first_stays = false;
    // A descent to an underfull leaf merges it into its left sibling. The take's answer
    // stands whatever these descents meet: a failure here shows again at the next write.
    auto merge_walked = [&] {
      for (std::size_t i = first_stays ? 1 : 0; i < walked.size(); ++i) {
        ignore_result(view_for_key(*shared_, walked[i].bytes(), guards.epoch));
      }
    };
    for (int hops = 0; at == view.node().leaf().size(); ++hops) {
      const Node& left = view.node();
      if (hops == 1) first_stays = descent_would_idle(*shared_, parent, landed, view.pid, left, guards.epoch);
      if (hops > 0) walked.push_back(left.lo);
      if (!left.next || left.hi.empty() || compare_bytes(left.hi.bytes(), before) >= 0) {
        merge_walked();  // an emptied queue is asked again and again
        return std::optional<KeyValue>();
      }
      if (hops == kMaxHops) {
        chained = false;
        break;
      }
      Result<std::optional<View>> read = tree_detail::raw_view_of_page(*shared_, *left.next, guards.epoch);
      if (!read.ok() || !read.value() || !read.value()->node().is_leaf() || read.value()->node().merging ||
          read.value()->node().lo != left.hi) {
        chained = false;
        break;
      }
      view = std::move(*read.value());
      at = 0;
    }
    if (!chained) {
      // A leaf capped for a merge, or one that cannot be read: a read, then the removal.
      VORL_TRY_ASSIGN(std::optional<KeyValue> next, first_after(after));
      if (!next || compare_bytes(next->first.bytes(), before) >= 0) return std::optional<KeyValue>();
      VORL_TRY_ASSIGN(std::optional<SharedBytes> removed, remove(next->first.bytes()));
      if (removed) return std::optional<KeyValue>(KeyValue{std::move(next->first), std::move(*removed)});
      continue;  // another take got it first
    }
    KeyValue pair = leaf_pair_at(view.node(), at);
    if (compare_bytes(pair.first.bytes(), before) >= 0) {
      merge_walked();
      return std::optional<KeyValue>();
    }
    // Against the version read: a merge caps the leaf first, which fails this link.
    VORL_TRY_ASSIGN(auto linked, shared_->pages->link(view.pid, view.node_view,
                                                      Link::del(view.node().leaf().key_shared(at)), guards.epoch));
    if (linked.is_installed()) {
      guards.epoch.written.push_back(view.pid);
      merge_walked();
      return std::optional<KeyValue>(std::move(pair));
    }
    force_metrics();
  }
}

Result<CasOutcome> Tree::cas(Bytes key, std::optional<Bytes> expected, std::optional<Bytes> proposed) const {
  std::optional<SharedBytes> new_value;
  if (proposed) new_value = SharedBytes(*proposed);
  return cas_value(*shared_, key, expected, std::move(new_value));
}

Result<CasOutcome> Tree::cas(Bytes key, std::optional<Bytes> expected, SharedBytes proposed) const {
  return cas_value(*shared_, key, expected, std::move(proposed));
}

std::string Tree::fmt() const { return tree_detail::tree_fmt(*shared_); }

}  // namespace vorl
