/*
 * Searches, copies, changes and prints tree nodes, each holding either a Leaf or an Index. The
 * bounds lo and hi are full keys, while stored keys lack their first prefix_len bytes, so a lookup
 * first cuts the full key with node_suffix and then searches the leaf's keys or the index's
 * separators. Link keys arrive already cut, and apply_link puts them into the node in place.
 * Calling a function on the wrong kind of node, or with a key outside the bounds where these are
 * checked, is fatal.
 */
#include "base/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/prefetch.h"
#include "platform/fatal_texts.h"
#include "platform/key_compare.h"
#include "vorl/fatal.h"

namespace vorl {

namespace {

// An inline key's bytes lie in its handle, which the search has loaded anyway.
int compare_key(const SharedBytes& key, ByteSpan probe) noexcept {
  return compare_key_bytes(key.data(), key.size(), probe.data(), probe.size());
}

bool less(ByteSpan a, ByteSpan b) { return compare_key_bytes(a.data(), a.size(), b.data(), b.size()) < 0; }

// Only the length is checked, not whether the bytes match the prefix. A key of exactly n bytes
// gives an empty suffix.
ByteSpan cut_prefix(ByteSpan key, std::size_t n) {
  if (key.size() < n) fatal(fmt::format(fatal_texts::kRangeStartIndexOut, n, key.size()));
  return key.subspan(n);
}

constexpr std::size_t kPointersPerLine = kCacheLineBytes / sizeof(PageId);
// The keys of an index search's last steps that are asked for at once (a dozen lines).
constexpr std::size_t kKeysPerRun = 32;

std::string strings_debug(const std::vector<SharedBytes>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += list[i].debug();
  }
  out += ']';
  return out;
}

std::string optional_pid_debug(const std::optional<PageId>& pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

}  // namespace

std::size_t Node::len() const noexcept {
  return is_index() ? std::get<Index>(data).keys.size() : std::get<Leaf>(data).size();
}

namespace {

// Reserving before the insert leaves space for `room` more elements without a reallocation, which
// a plain vector copy would not promise.
template <typename T>
std::vector<T> copy_with_room(const std::vector<T>& from, std::size_t room) {
  std::vector<T> out;
  out.reserve(from.size() + room);
  out.insert(out.end(), from.begin(), from.end());
  return out;
}

}  // namespace

EntryBlock::EntryBlock(std::size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  block_ = SharedBytes::with_size(capacity);
  base_ = block_.unique_data();
}

// A string that packs() refuses becomes a SharedBytes of its own and uses none of the capacity.
SharedBytes EntryBlock::copy(ByteSpan bytes) {
  if (!packs(bytes.size())) return SharedBytes(bytes);
  // used_ never passes capacity_, so the subtraction cannot wrap, while adding the size to used_
  // could.
  if (bytes.size() > capacity_ - used_)
    fatal(fmt::format(fatal_texts::kEntryBlockFull, bytes.size(), capacity_ - used_));
  std::memcpy(base_ + used_, bytes.data(), bytes.size());
  SharedBytes out = block_.slice(used_, bytes.size());
  // Moves past the bytes just handed out, so no later copy writes over them.
  used_ += bytes.size();
  return out;
}

// Only an index is repacked; a leaf returns unchanged, its short strings being in one block
// already.
void pack_node_entries(Node& node) {
  Index* index = std::get_if<Index>(&node.data);
  if (index == nullptr) return;
  std::size_t count = 0;
  std::size_t total = 0;
  // This pass must use the same packs() test as the copying pass, so that the block has exactly
  // the bytes needed.
  for (const SharedBytes& s : index->keys) {
    if (!EntryBlock::packs(s.size())) continue;
    ++count;
    total += s.size();
  }
  // A single string would gain nothing from a block shared with no other.
  if (count < 2) return;
  EntryBlock block(total);
  for (SharedBytes& s : index->keys) {
    if (EntryBlock::packs(s.size())) s = block.copy(s.bytes());
  }
}

// A leaf's copy shares its block, so `room` matters only for the two lists of an index.
Node node_clone(const Node& node, std::size_t room) {
  Node out;
  out.prefix_len = node.prefix_len;
  out.next = node.next;
  out.merging_child = node.merging_child;
  out.merging = node.merging;
  out.lo = node.lo;
  out.hi = node.hi;
  if (const Leaf* leaf = std::get_if<Leaf>(&node.data)) {
    out.data = *leaf;
  } else {
    const Index& index = std::get<Index>(node.data);
    out.data = Index{copy_with_room(index.keys, room), copy_with_room(index.pointers, room)};
  }
  return out;
}

// With prefix_len 3, key "abcde" becomes "de"; a key shorter than the prefix is fatal.
ByteSpan node_suffix(const Node& node, ByteSpan key) { return cut_prefix(key, node.prefix_len); }

std::optional<std::size_t> leaf_pair_for_key(const Node& node, ByteSpan key) {
  const Leaf* leaf = std::get_if<Leaf>(&node.data);
  if (leaf == nullptr) fatal(fatal_texts::kLeafPairKeyCalled);
  Leaf::Search s = leaf->search(node_suffix(node, key));
  if (!s.found) return std::nullopt;
  return s.pos;
}

// Gives back the full key: with lo "user1", prefix_len 4 and stored key "7" it is "user7". Without
// a prefix the stored key is complete and is shared instead of joined.
std::pair<SharedBytes, SharedBytes> leaf_pair_at(const Node& node, std::size_t i) {
  const Leaf& leaf = node.leaf();
  SharedBytes key = node.prefix_len == 0 ? leaf.key_shared(i)
                                         : SharedBytes::join(node.lo.bytes().first(node.prefix_len), leaf.key(i));
  return {std::move(key), leaf.value_shared(i)};
}

// The bounds are lo inclusive and hi exclusive, an empty hi meaning no upper limit. The key
// returned is the stored suffix, not the full key that leaf_pair_at gives; on a miss it comes back
// without a value.
std::pair<SharedBytes, std::optional<SharedBytes>> checked_leaf_pair(const Node& node, ByteSpan key) {
  if (less(key, node.lo.bytes())) fatal(fatal_texts::kAssertKeySelfLoRef);
  if (!node.hi.empty() && !less(key, node.hi.bytes())) fatal(fatal_texts::kAssertKeySelfHiRef);
  if (auto at = leaf_pair_for_key(node, key)) {
    const Leaf& leaf = node.leaf();
    return {leaf.key_shared(*at), leaf.value_shared(*at)};
  }
  return {SharedBytes(node_suffix(node, key)), std::nullopt};
}

std::pair<std::size_t, PageId> index_next_node(const Node& node, ByteSpan key) {
  const Index* index = std::get_if<Index>(&node.data);
  if (index == nullptr) fatal(fatal_texts::kIndexNextNodeCalled);
  ByteSpan s = node_suffix(node, key);
  // The search below relies on the first separator not being above s, so a smaller key, or an
  // index without separators, must stop here.
  if (index->keys.empty() || less(s, index->keys[0].bytes())) fatal(fatal_texts::kFailedTraverseIndex);
  // The greatest separator <= s: the last of keys[lo, hi) not above s, keys[0] being one.
  const SharedBytes* keys = index->keys.data();
  const PageId* pointers = index->pointers.data();
  std::size_t lo = 0;
  std::size_t hi = index->keys.size();
  bool rest_requested = false;
  while (hi - lo > 1) {
    // Once the answer lies within a few lines of keys, ask for all of them, so the steps
    // left wait for one miss rather than one each; and once it lies within a few pointers,
    // for their line: the child's id is read right after the search.
    if (!rest_requested && hi - lo <= kKeysPerRun) {
      rest_requested = true;
      prefetch_bytes(keys + lo, (hi - lo) * sizeof(SharedBytes));
    }
    if (hi - lo <= kPointersPerLine) __builtin_prefetch(pointers + lo);
    // The loop runs only while hi - lo is above 1, so mid lies strictly between them and each step
    // shrinks the range. For separators "", "g", "p" and s "k", lo moves to 1, then hi to 2, and
    // the answer is 1.
    const std::size_t mid = lo + (hi - lo) / 2;
    if (compare_key(keys[mid], s) <= 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return {lo, pointers[lo]};
}

// The bounds are checked on the full key, since cutting alone would accept a long enough key that
// belongs to another node.
ByteSpan strip_node_prefix(const Node& node, ByteSpan key) {
  if (less(key, node.lo.bytes())) fatal(fatal_texts::kAssertSelfLoKey);
  if (!node.hi.empty() && !less(key, node.hi.bytes())) fatal(fatal_texts::kAssertSelfHiKey);
  return node_suffix(node, key);
}

// As hi is exclusive, it must lie above an included bound but may equal an excluded one: hi "m"
// covers Excluded("m") but not Included("m"). An empty hi covers every bound through the last
// return.
bool hi_covers_bound(const Node& node, const KeyBound& bound) {
  switch (bound.kind) {
    case KeyBound::Kind::Included:
      if (node.hi > bound.key) return true;
      break;
    case KeyBound::Kind::Excluded:
      if (node.hi >= bound.key) return true;
      break;
    case KeyBound::Kind::Unbounded: break;
  }
  return node.hi.empty();
}

bool lo_covers_bound(const Node& node, const KeyBound& bound, bool forward) {
  switch (bound.kind) {
    case KeyBound::Kind::Included:
      if (node.lo <= bound.key) return true;
      break;
    case KeyBound::Kind::Excluded:
      // When the excluded bound equals lo, a forward scan starts right after it in this node, but
      // a backward scan needs keys below lo, which lie outside.
      if (node.lo < bound.key || (node.lo == bound.key && forward)) return true;
      break;
    // Without a bound, a forward scan starts at the node with no lower limit and a backward one at
    // the node with no upper limit.
    case KeyBound::Kind::Unbounded: return forward ? node.lo.empty() : node.hi.empty();
  }
  return node.lo.empty();
}

// Dropping a final zero byte gives the exact predecessor. Otherwise the result is only close: [5]
// becomes [4, 255, 255, 255, 255], yet [4] followed by five 255s still lies between the two. The
// empty key has none.
std::optional<SharedBytes> approx_predecessor(ByteSpan key) {
  if (key.empty()) return std::nullopt;
  std::vector<std::uint8_t> out(key.begin(), key.end());
  if (out.back() == 0) {
    out.pop_back();
  } else {
    out.back() = static_cast<std::uint8_t>(out.back() - 1);
    out.insert(out.end(), 4, 0xFF);
  }
  return SharedBytes(std::span<const std::uint8_t>(out));
}

// Once a node is merging it accepts no further link of any kind.
void apply_link(Node& node, const Link& link) {
  if (node.merging) fatal(fatal_texts::kSomehowLinkAppliedNode);
  std::visit(
      [&node, &link](const auto& l) {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, Link::Set>) {
          // The link's key lacks the prefix but hi has it, so hi is cut before they are compared.
          if (!node.hi.empty() && !less(l.key.bytes(), cut_prefix(node.hi.bytes(), node.prefix_len))) {
            fatal(fatal_texts::kAssertKeySelfHiSelf);
          }
          Leaf* leaf = std::get_if<Leaf>(&node.data);
          if (leaf == nullptr) fatal(fatal_texts::kTriedSetValueIndex);
          // The position is either the entry to overwrite or the place where an insert keeps the
          // keys ascending.
          Leaf::Search s = leaf->search(l.key.bytes());
          *leaf = s.found ? leaf->with_value(s.pos, l.value) : leaf->with_inserted(s.pos, l.key, l.value);
        } else if constexpr (std::is_same_v<L, Link::Del>) {
          Leaf* leaf = std::get_if<Leaf>(&node.data);
          if (leaf == nullptr) fatal(fatal_texts::kTriedAttachDelIndex);
          Leaf::Search s = leaf->search(l.key.bytes());
          // Deleting a key that is not there leaves the leaf as it is.
          if (s.found) *leaf = leaf->without(s.pos);
        } else if constexpr (std::is_same_v<L, Link::ParentMergeIntention>) {
          // A parent tracks one merging child at a time; the confirm link has to clear it before
          // the next intention.
          if (node.merging_child) {
            fatal(fmt::format(fatal_texts::kMergeIntoNodeAlreadyMerging, link_debug(link), node_debug(node)));
          }
          if (l.child == 0) fatal(fatal_texts::kUnwrapNone);
          node.merging_child = l.child;
        } else if constexpr (std::is_same_v<L, Link::ParentMergeConfirm>) {
          if (!node.merging_child) fatal(fatal_texts::kAssertSelfMergingChildSome);
          // The id is copied out before the reset, as it is still needed to find the child's
          // entry.
          PageId child = *node.merging_child;
          node.merging_child.reset();
          Index* index = std::get_if<Index>(&node.data);
          if (index == nullptr) fatal(fatal_texts::kParentMergeConfirmCalled);
          // The child is found by page id, and its position is taken before either erase, so the
          // separator and pointer of the same entry go together and the lists stay paired.
          auto it = std::find(index->pointers.begin(), index->pointers.end(), child);
          if (it == index->pointers.end()) fatal(fatal_texts::kUnwrapNone);
          auto at = it - index->pointers.begin();
          index->keys.erase(index->keys.begin() + at);
          index->pointers.erase(it);
        } else {
          node.merging = true;
        }
      },
      link.v);
}

std::string node_data_debug(const NodeData& data) {
  if (const Leaf* leaf = std::get_if<Leaf>(&data)) {
    return "Leaf(Leaf { keys: " + strings_debug(leaf->keys()) + ", values: " + strings_debug(leaf->values()) + " })";
  }
  const Index& index = std::get<Index>(data);
  return "Index(Index { keys: " + strings_debug(index.keys) + ", pointers: [" +
         fmt::format("{}", fmt::join(index.pointers, ", ")) + "] })";
}

std::string node_debug(const Node& node) {
  return fmt::format("Node {{ prefix_len: {}, next: {}, merging_child: {}, merging: {}, lo: {}, hi: {}, data: {} }}",
                     node.prefix_len, optional_pid_debug(node.next), optional_pid_debug(node.merging_child),
                     node.merging, node.lo.debug(), node.hi.debug(), node_data_debug(node.data));
}

std::string link_debug(const Link& link) {
  return std::visit(
      [](const auto& l) -> std::string {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, Link::Set>) {
          return "Set(" + l.key.debug() + ", " + l.value.debug() + ")";
        } else if constexpr (std::is_same_v<L, Link::Del>) {
          return "Del(" + l.key.debug() + ")";
        } else if constexpr (std::is_same_v<L, Link::ParentMergeIntention>) {
          return fmt::format("ParentMergeIntention({})", l.child);
        } else if constexpr (std::is_same_v<L, Link::ParentMergeConfirm>) {
          return "ParentMergeConfirm";
        } else {
          return "ChildMergeCap";
        }
      },
      link.v);
}

// Only the two bounded kinds print a key; Unbounded leaves the switch for the shared return.
std::string key_bound_debug(const KeyBound& bound) {
  switch (bound.kind) {
    case KeyBound::Kind::Included: return "Included(" + bound.key.debug() + ")";
    case KeyBound::Kind::Excluded: return "Excluded(" + bound.key.debug() + ")";
    case KeyBound::Kind::Unbounded: break;
  }
  return "Unbounded";
}

}  // namespace vorl
