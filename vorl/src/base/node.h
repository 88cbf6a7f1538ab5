#pragma once
// Tree nodes and the link fragments appended to their pages.
//
// A tree is a B-link tree: each level is a chain of nodes linked left to right, each
// covering the half-open key range [lo, hi) (empty hi = unbounded). Every key a node
// covers shares the node's first prefix_len bytes with lo; keys are stored without them.
// A page holds one base Node followed by Link fragments; the page cache folds the
// fragments into the base with apply_link.
//
// A Node reached through the page cache is shared and read-only; apply_link runs only on
// a private node (one being materialised, or a node_clone). Copies share key and value
// bytes: a leaf's through its one block (see leaf.h), an index node's through SharedBytes
// reference counts.
//
// An index node read from the log or consolidated keeps its heap-sized keys in one entry
// block of its own, as slices of it: one allocation per node instead of one per string.
// Separators added later live in blocks of their own until the next consolidation.
//
// Every failure here is a broken invariant of the tree and is fatal (vorl::fatal).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/leaf.h"
#include "vorl/key_bound.h"
#include "vorl/shared_bytes.h"
#include "vorl/types.h"

namespace vorl {

using ByteSpan = std::span<const std::uint8_t>;

// Separator keys (stored form) and the child page of each; child i covers
// [keys[i], keys[i + 1]).
struct Index {
  std::vector<SharedBytes> keys;
  std::vector<PageId> pointers;
  friend bool operator==(const Index&, const Index&) = default;
};

using NodeData = std::variant<Index, Leaf>;

struct Node {
  // The two one-byte fields share one word: a page record holding the node then fits its
  // allocation class with its cached charge.
  std::optional<PageId> next;           // never 0
  std::optional<PageId> merging_child;  // never 0
  SharedBytes lo;
  SharedBytes hi;
  std::uint8_t prefix_len = 0;
  bool merging = false;
  NodeData data = Leaf{};

  bool is_index() const noexcept { return std::holds_alternative<Index>(data); }
  bool is_leaf() const noexcept { return std::holds_alternative<Leaf>(data); }
  // Unchecked accessors; the caller knows the kind.
  Index& index() { return std::get<Index>(data); }
  const Index& index() const { return std::get<Index>(data); }
  Leaf& leaf() { return std::get<Leaf>(data); }
  const Leaf& leaf() const { return std::get<Leaf>(data); }
  // Number of entries (length of keys).
  std::size_t len() const noexcept;

  friend bool operator==(const Node&, const Node&) = default;
};

// The fragment appended to a node's page. Keys are in stored form (without the prefix).
struct Link {
  struct Set {
    SharedBytes key;
    SharedBytes value;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Del {
    SharedBytes key;
    friend bool operator==(const Del&, const Del&) = default;
  };
  struct ParentMergeIntention {
    PageId child = 0;
    friend bool operator==(const ParentMergeIntention&, const ParentMergeIntention&) = default;
  };
  struct ParentMergeConfirm {
    friend bool operator==(const ParentMergeConfirm&, const ParentMergeConfirm&) = default;
  };
  struct ChildMergeCap {
    friend bool operator==(const ChildMergeCap&, const ChildMergeCap&) = default;
  };
  using Variant = std::variant<Set, Del, ParentMergeIntention, ParentMergeConfirm, ChildMergeCap>;

  Variant v;

  static Link set(SharedBytes key, SharedBytes value) { return Link{Set{std::move(key), std::move(value)}}; }
  static Link del(SharedBytes key) { return Link{Del{std::move(key)}}; }
  static Link parent_merge_intention(PageId child) { return Link{ParentMergeIntention{child}}; }
  static Link parent_merge_confirm() { return Link{ParentMergeConfirm{}}; }
  static Link child_merge_cap() { return Link{ChildMergeCap{}}; }

  template <typename T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v);
  }

  friend bool operator==(const Link&, const Link&) = default;
};

// ---- the entry block of an index node

// One node's entry block while it is filled. Each copy is a slice of the block (or, for a
// string that is inline or longer than kMaxPackedLen, a string of its own); the block lives
// as long as its longest-lived slice. Filling past the capacity is fatal.
class EntryBlock {
 public:
  // Whether a string of `len` bytes goes into the block.
  static bool packs(std::size_t len) noexcept { return len > SharedBytes::kInlineCapacity && len <= kMaxPackedLen; }
  // Room for `capacity` bytes of packed strings (the sum of the lengths that pack).
  explicit EntryBlock(std::size_t capacity);
  // A SharedBytes equal to `bytes`.
  SharedBytes copy(ByteSpan bytes);

 private:
  SharedBytes block_;
  std::uint8_t* base_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// Moves an index node's keys that pack into one new entry block, when there are two or more
// of them; bytes, order and everything else stay as they are. A leaf is packed already.
void pack_node_entries(Node& node);

// ---- operations on one node

// A new node equal to `node`: a leaf shares the block of its entries (a change builds a new
// one), an index node gets new lists with shared key bytes and room for `room` more
// entries, so a copy made to take one more separator does not move its lists again.
Node node_clone(const Node& node, std::size_t room = 0);

// Asks for the cache lines that a search of the node reads: a leaf's header, key ends and
// keys (a read takes a value next, often from the same lines), an index node's keys at the
// first three levels of its halving (seven lines of up to a hundred).
inline void prefetch_node_keys(const Node& node) noexcept {
  if (const Leaf* leaf = std::get_if<Leaf>(&node.data)) {
    leaf->prefetch_keys();
    return;
  }
  const std::vector<SharedBytes>& keys = std::get<Index>(node.data).keys;
  const SharedBytes* k = keys.data();
  const std::size_t n = keys.size();
  for (std::size_t eighth = 1; eighth < 8; ++eighth) __builtin_prefetch(k + (eighth * n) / 8);
}

// key without the node's first prefix_len bytes; fatal when key is shorter.
ByteSpan node_suffix(const Node& node, ByteSpan key);

// The position of `key` in a leaf, or none; no bound check. Fatal on an index node.
std::optional<std::size_t> leaf_pair_for_key(const Node& node, ByteSpan key);

// The whole key and the value of a leaf's entry i; the value shares the leaf's block.
std::pair<SharedBytes, SharedBytes> leaf_pair_at(const Node& node, std::size_t i);

// What a write needs: the stored form of `key` (the node's own copy when present, else a
// new string) and its current value. Fatal when the node does not cover key.
std::pair<SharedBytes, std::optional<SharedBytes>> checked_leaf_pair(const Node& node, ByteSpan key);

// Position and page of the child covering `key`. Fatal on a leaf and below the first
// separator.
std::pair<std::size_t, PageId> index_next_node(const Node& node, ByteSpan key);

// key without the node prefix, after checking the node covers key (fatal otherwise).
ByteSpan strip_node_prefix(const Node& node, ByteSpan key);

// Whether the node still covers a scan's upper / lower bound.
bool hi_covers_bound(const Node& node, const KeyBound& bound);
bool lo_covers_bound(const Node& node, const KeyBound& bound, bool forward);

// A key that sorts below `key` and close to it, or none for the empty key.
std::optional<SharedBytes> approx_predecessor(ByteSpan key);

// Changes a private node as the fragment says; every misuse is fatal.
void apply_link(Node& node, const Link& link);

// ---- debug texts

// Node { prefix_len: 0, next: None, merging_child: None, merging: false, lo: [], hi: [],
//        data: Leaf(Leaf { keys: [[97]], values: [[1]] }) }
std::string node_debug(const Node& node);
// Leaf(Leaf { keys: [..], values: [..] }) or Index(Index { keys: [..], pointers: [..] })
std::string node_data_debug(const NodeData& data);
// Set([97], [1]), Del([97]), ParentMergeIntention(5), ParentMergeConfirm, ChildMergeCap
std::string link_debug(const Link& link);
// Included([97]), Excluded([97]), Unbounded
std::string key_bound_debug(const KeyBound& bound);

}  // namespace vorl
