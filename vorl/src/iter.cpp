// Range iteration: ordered steps over a private copy of one leaf, with a fresh descent
// whenever the copy no longer covers the bound the step moves from. An iterator made for
// one step (get_lt, first_after) keeps nothing for a later one, so it reads the page's own
// version under the step's guard instead of copying it.
#include <fmt/format.h>

#include <algorithm>

#include "base/concurrency_control.h"
#include "base/metrics.h"
#include "platform/fatal_texts.h"
#include "tree.h"
#include "vorl/fatal.h"

namespace vorl {

namespace {

// The most passes one step may make before the tree is taken to be broken.
constexpr std::uint64_t MAX_SCAN_STEPS = 1'000'000;
// The descent key of a backward step without an upper end.
constexpr std::size_t kMaxSeekKeyLen = 1'048'576;

const std::vector<std::uint8_t>& max_seek_key() {
  static const std::vector<std::uint8_t> key(kMaxSeekKeyLen, 0xFF);
  return key;
}

bool is_key(const KeyBound& b) { return b.kind != KeyBound::Kind::Unbounded; }

bool crossed(const KeyBound& lo, const KeyBound& hi) { return is_key(lo) && is_key(hi) && hi.key < lo.key; }

const Leaf& leaf_of(const Node& node) {
  if (node.is_index()) fatal(fatal_texts::kAssertSelfDataIndex);
  return node.leaf();
}

// Whether a stored key of `node` is the whole key `whole`.
bool stored_is(const Node& node, ByteSpan stored, ByteSpan whole) {
  const std::size_t p = node.prefix_len;
  return whole.size() >= p && compare_bytes(whole.first(p), node.lo.bytes().first(p)) == 0 &&
         compare_bytes(stored, whole.subspan(p)) == 0;
}

// Position of the leaf successor of `bound` in `node`, or none.
std::optional<std::size_t> leaf_successor(const Node& node, const KeyBound& bound) {
  const Leaf& leaf = leaf_of(node);
  ByteSpan whole = node.lo.bytes();
  if (is_key(bound) && compare_bytes(bound.key.bytes(), whole) > 0) whole = bound.key.bytes();
  ByteSpan probe = strip_node_prefix(node, whole);
  std::size_t i = leaf.search(probe).pos;
  for (; i < leaf.size(); ++i) {
    if (bound.kind == KeyBound::Kind::Excluded && stored_is(node, leaf.key(i), bound.key.bytes())) continue;
    return i;
  }
  return std::nullopt;
}

// Position of the leaf predecessor of `bound` in `node`, or none.
std::optional<std::size_t> leaf_predecessor(const Node& node, const KeyBound& bound) {
  const Leaf& leaf = leaf_of(node);
  std::size_t end = leaf.size();  // candidates are [0, end)
  std::optional<ByteSpan> stored_bound;
  if (bound.kind == KeyBound::Kind::Included) {
    stored_bound = strip_node_prefix(node, bound.key.bytes());
  } else if (bound.kind == KeyBound::Kind::Excluded) {
    stored_bound = node_suffix(node, bound.key.bytes());
  }
  if (stored_bound) {
    Leaf::Search s = leaf.search(*stored_bound);
    end = s.found ? s.pos + 1 : s.pos;
  }
  while (end > 0) {
    const std::size_t i = --end;
    if (bound.kind == KeyBound::Kind::Excluded && stored_is(node, leaf.key(i), bound.key.bytes())) continue;
    return i;
  }
  return std::nullopt;
}

bool upper_admits(const KeyBound& hi, const SharedBytes& key) {
  switch (hi.kind) {
    case KeyBound::Kind::Included: return !(hi.key < key);
    case KeyBound::Kind::Excluded: return key < hi.key;
    case KeyBound::Kind::Unbounded: break;
  }
  return true;
}

bool lower_admits(const KeyBound& lo, const SharedBytes& key) {
  switch (lo.kind) {
    case KeyBound::Kind::Included: return !(key < lo.key);
    case KeyBound::Kind::Excluded: return lo.key < key;
    case KeyBound::Kind::Unbounded: break;
  }
  return true;
}

}  // namespace

// The leaf copy a step keeps for the next step in the same direction, and the entry that
// step returned: entries on the far side of it are what remains.
struct CachedLeaf {
  PageId pid = 0;
  Node node;
  std::size_t at = 0;
};

// A step's working leaf: a private copy, or in a one-step iterator the page's own version,
// which the step's epoch guard keeps valid.
struct Working {
  PageId pid = 0;
  std::optional<Node> copy;
  const Node* page_node = nullptr;

  const Node& node() const { return copy ? *copy : *page_node; }
};

struct RangeIter::State {
  KeyBound hi_bound;
  KeyBound lo_bound;
  std::optional<CachedLeaf> cached_leaf;
  std::shared_ptr<TreeShared> tree;
  bool forward = true;
  // The leaves that followed the last leaf a forward step descended to (copies, or in a
  // one-step iterator the versions themselves), read through their left neighbours' `next`
  // under that step's epoch guard; nearest last.
  std::vector<Working> ahead;
  // How many leaves the next forward descent to a neighbouring leaf copies ahead.
  std::size_t read_ahead = 0;
  // Made for a single step: nothing is cached for a next one, so no leaf is copied.
  bool one_step = false;
};

RangeIter::RangeIter(std::unique_ptr<State> state) : state_(std::move(state)) {}
RangeIter::RangeIter(RangeIter&&) noexcept = default;
RangeIter& RangeIter::operator=(RangeIter&&) noexcept = default;
RangeIter::~RangeIter() = default;

namespace {

// The most leaves one forward step copies ahead. The count doubles from none with each
// move to a neighbouring leaf, so the single steps of get_lt and first_after and short
// prefix scans copy nothing they do not use.
constexpr std::size_t kMaxReadAhead = 16;

// Asks for the lines a step reads of a leaf about to be copied: its keys, and the count of
// its block that the copy takes a reference on.
void request_leaf(const Node& node) {
  if (const Leaf* leaf = std::get_if<Leaf>(&node.data)) {
    leaf->prefetch_keys();
    leaf->prefetch_count();
  }
}

Working working_of(const View& view, bool copy) {
  Working work{view.pid, std::nullopt, nullptr};
  if (copy) {
    work.copy = node_clone(view.node());
  } else {
    work.page_node = &view.node();
  }
  return work;
}

Result<Working> descend(TreeShared& tree, ByteSpan key, EpochGuard& guard, bool copy,
                        std::optional<View>* parent = nullptr) {
  VORL_TRY_ASSIGN(View view, tree_detail::view_for_key(tree, key, guard, parent));
  return working_of(view, copy);
}

// Starts the loads of up to `count` pages that follow leaf `pid` in `parent` (the index
// node its descent passed last). Only a hint: the leaves are still reached, and checked,
// through their left neighbours' `next`; the hint lets their misses overlap instead of
// each waiting for the one before it.
void hint_following_leaves(TreeShared& tree, const std::optional<View>& parent, PageId pid, std::size_t count,
                           EpochGuard& guard) {
  if (!parent || count == 0) return;
  const Node& up = parent->node();
  if (!up.is_index()) return;
  const std::vector<PageId>& children = up.index().pointers;
  auto at = std::find(children.begin(), children.end(), pid);
  if (at == children.end()) return;
  const auto from = static_cast<std::size_t>(at - children.begin()) + 1;
  tree.pages->prefetch(std::span<const PageId>(children).subspan(from, std::min(count, children.size() - from)), guard);
}

// Copies up to `count` leaves that follow `first` (just read under `guard`) into
// `s.ahead`; a one-step iterator keeps the versions read instead. Each is reached through the `next` of a node read
// under the same guard, so its page id cannot have been freed and reused meanwhile; a leaf that is capped for a merge,
// does not begin where its left neighbour ends, or cannot be read ends the chain (the step then descends as usual when
// it gets there).
template <typename State>
void copy_ahead(State& s, const Node& first, std::size_t count, EpochGuard& guard) {
  const bool copy = !s.one_step;
  s.ahead.clear();
  if (count == 0) return;
  // The pages first, then the copies: the misses of the pages overlap.
  std::vector<View> chain;
  chain.reserve(count);
  const Node* left = &first;
  while (chain.size() < count && left->next && !left->hi.empty()) {
    Result<std::optional<View>> read = tree_detail::raw_view_of_page(*s.tree, *left->next, guard);
    if (!read.ok() || !read.value()) break;
    const Node& node = read.value()->node();
    if (!node.is_leaf() || node.merging || node.lo != left->hi) break;
    if (copy) request_leaf(node);
    chain.push_back(*read.value());
    left = &node;
  }
  std::vector<Working> copies;
  copies.reserve(chain.size());
  for (const View& view : chain) copies.push_back(working_of(view, copy));
  s.ahead.assign(std::make_move_iterator(copies.rbegin()), std::make_move_iterator(copies.rend()));
}

// A step answered from the cached copy alone: the next entry beyond the one the last step
// returned. None when the copy cannot answer (no copy, another direction, or no entry
// left), and the full step must run. The copy is private, so this reads no page and needs
// neither the engine-wide read guard nor an epoch pin; its answer is the one the full step
// would give from the same copy.
template <typename State>
std::optional<std::optional<KeyValue>> cached_step(State& s, bool forward) {
  if (!s.cached_leaf || s.forward != forward) return std::nullopt;
  if (crossed(s.lo_bound, s.hi_bound)) {
    s.cached_leaf.reset();
    s.ahead.clear();
    return std::optional<KeyValue>();
  }
  CachedLeaf& c = *s.cached_leaf;
  const std::size_t len = c.node.leaf().size();
  if (forward && c.at + 1 >= len) {
    // The copy is used up: the step goes on in the leaf copied ahead that begins where
    // this one ends (the full step would reach it the same way), at its first entry.
    if (s.ahead.empty() || c.node.hi.empty()) return std::nullopt;
    Working& next = s.ahead.back();
    if (next.node().leaf().empty() || next.node().lo != c.node.hi) return std::nullopt;
    c = CachedLeaf{next.pid, std::move(*next.copy), 0};
    s.ahead.pop_back();
  } else if (!forward && (c.at == 0 || c.at > len)) {
    return std::nullopt;
  } else {
    c.at = forward ? c.at + 1 : c.at - 1;
  }
  const std::size_t i = c.at;
  KeyValue pair = leaf_pair_at(c.node, i);
  if (forward) {
    s.lo_bound = KeyBound::excluded(pair.first);
    if (!upper_admits(s.hi_bound, pair.first)) return std::optional<KeyValue>();
  } else {
    s.hi_bound = KeyBound::excluded(pair.first);
    if (!lower_admits(s.lo_bound, pair.first)) return std::optional<KeyValue>();
  }
  return std::optional<KeyValue>(std::move(pair));
}

// One step in either direction, under the caller's guards. `from` is the bound the step
// moves from (lo_bound forwards, hi_bound backwards); the other end only limits the answer.
// (A template only because RangeIter::State is private to the iterator.)
template <typename State>
Result<std::optional<KeyValue>> step(State& s, bool forward, EpochGuard& guard) {
  TreeShared& tree = *s.tree;
  KeyBound& from = forward ? s.lo_bound : s.hi_bound;
  auto seek = [&]() -> ByteSpan {
    if (is_key(from)) return from.key.bytes();
    return forward ? ByteSpan{} : ByteSpan(max_seek_key().data(), max_seek_key().size());
  };

  const bool copy = !s.one_step;
  // Every descent drops the leaves copied ahead: they followed another leaf.
  auto fresh = [&](ByteSpan key) {
    s.ahead.clear();
    return descend(tree, key, guard, copy);
  };

  std::optional<CachedLeaf> taken = std::exchange(s.cached_leaf, std::nullopt);
  Working work;
  if (s.forward == forward && taken) {
    work = Working{taken->pid, std::move(taken->node), nullptr};
  } else {
    taken.reset();
    s.read_ahead = 0;
    VORL_TRY_ASSIGN(work, fresh(seek()));
  }
  for (std::uint64_t passes = 0;; ++passes) {
    if (passes >= MAX_SCAN_STEPS) {
      fatal(fmt::format(fatal_texts::kScanStepLimit, forward ? "next" : "next_back", key_bound_debug(from),
                        Tree(s.tree).fmt()));
    }
    if (crossed(s.lo_bound, s.hi_bound)) return std::optional<KeyValue>();
    const Node& node = work.node();
    if (!hi_covers_bound(node, from)) {
      if (forward) {
        // On to the neighbouring leaf: the next copy made ahead, or a descent that
        // copies more ahead than the last one did.
        if (!s.ahead.empty()) {
          work = std::move(s.ahead.back());
          s.ahead.pop_back();
          continue;
        }
        s.ahead.clear();
        std::optional<View> parent;
        VORL_TRY_ASSIGN(work, descend(tree, seek(), guard, copy, &parent));
        const std::size_t count = s.read_ahead;
        s.read_ahead = count == 0 ? 1 : std::min(2 * count, kMaxReadAhead);
        hint_following_leaves(tree, parent, work.pid, count, guard);
        copy_ahead(s, work.node(), count, guard);
      } else {
        // The leaf ends below the bound (reached through a predecessor seek, or an upper
        // end above the longest seek key): move right through its hi. Seeking with the
        // bound again could return the leaf that sent us left, forever. An unbounded leaf
        // covers every bound, so hi is not empty here.
        SharedBytes onward = node.hi;
        VORL_TRY_ASSIGN(work, fresh(onward.bytes()));
      }
      continue;
    }
    if (!lo_covers_bound(node, from, forward)) {
      std::optional<SharedBytes> before = approx_predecessor(node.lo.bytes());
      if (!before) return std::optional<KeyValue>();
      VORL_TRY_ASSIGN(work, fresh(before->bytes()));
      continue;
    }
    if (std::optional<std::size_t> at = forward ? leaf_successor(node, from) : leaf_predecessor(node, from)) {
      KeyValue found = leaf_pair_at(work.node(), *at);
      from = KeyBound::excluded(found.first);
      const bool admitted = forward ? upper_admits(s.hi_bound, found.first) : lower_admits(s.lo_bound, found.first);
      if (work.copy) s.cached_leaf = CachedLeaf{work.pid, std::move(*work.copy), *at};
      s.forward = forward;
      if (!admitted) return std::optional<KeyValue>();
      return std::optional<KeyValue>(std::move(found));
    }
    // Nothing left in this leaf: the next pass finds it no longer covers the bound and
    // descends to its neighbour.
    if (forward) {
      if (node.hi.empty()) return std::optional<KeyValue>();
      from = KeyBound::included(node.hi);
    } else {
      if (node.lo.empty()) return std::optional<KeyValue>();
      from = KeyBound::excluded(node.lo);
    }
  }
}

}  // namespace

Result<std::optional<KeyValue>> RangeIter::next() {
  force_metrics();
  if (auto answered = cached_step(*state_, true)) return std::move(*answered);
  ConcurrencyControl::ReadGuard cc = force_concurrency_control().read();
  EpochGuard guard;
  return step(*state_, true, guard);
}

Result<std::optional<KeyValue>> RangeIter::next_back() {
  force_metrics();
  if (auto answered = cached_step(*state_, false)) return std::move(*answered);
  EpochGuard guard;
  ConcurrencyControl::ReadGuard cc = force_concurrency_control().read();
  return step(*state_, false, guard);
}

RangeIter Tree::range(KeyBound lo, KeyBound hi) const {
  auto state = std::make_unique<RangeIter::State>();
  // A missing lower end is the empty key: a forward seek from it always makes progress.
  state->lo_bound = lo.kind == KeyBound::Kind::Unbounded ? KeyBound::included(SharedBytes()) : std::move(lo);
  state->hi_bound = std::move(hi);
  state->tree = shared_;
  return RangeIter(std::move(state));
}

RangeIter Tree::prefix_range(Bytes prefix) const {
  std::vector<std::uint8_t> successor(prefix.begin(), prefix.end());
  while (!successor.empty() && successor.back() == 0xFF) successor.pop_back();
  KeyBound hi = KeyBound::unbounded();
  if (!successor.empty()) {
    ++successor.back();
    hi = KeyBound::excluded(successor);
  }
  return range(KeyBound::included(prefix), std::move(hi));
}

Result<std::optional<KeyValue>> Tree::get_lt(Bytes key) const {
  force_metrics();
  {
    // Mostly the predecessor lies in the leaf that covers the key (lo <= key < hi): then
    // one descent answers, without an iterator or a copy of the key. A key at the start of
    // its leaf leaves the search to the backward step, which looks further left.
    EpochGuard guard;
    ConcurrencyControl::ReadGuard cc = force_concurrency_control().read();
    VORL_TRY_ASSIGN(View view, tree_detail::view_for_key(*shared_, key, guard));
    const Node& node = view.node();
    const std::size_t pos = leaf_of(node).search(node_suffix(node, key)).pos;
    if (pos > 0) return std::optional<KeyValue>(leaf_pair_at(node, pos - 1));
  }
  RangeIter it = range(KeyBound::included(Bytes{}), KeyBound::excluded(key));
  it.state_->one_step = true;
  return it.next_back();
}

Result<std::optional<KeyValue>> Tree::first_after(Bytes key) const {
  force_metrics();
  RangeIter it = range(KeyBound::excluded(key), KeyBound::unbounded());
  it.state_->one_step = true;
  return it.next();
}

}  // namespace vorl
