/*
 * Checks the in-memory tree node: how link fragments change a leaf or an index, how keys are found
 * once a node's common prefix is cut off, how strings share a packed block, and how bounds and
 * debug texts come out. Small builders make nodes from literals, and the tests compare the
 * resulting entries or the text of a thrown Fatal. Two randomised tests use std::map as the
 * reference, with fixed seeds so that a failure repeats. Some checks read data addresses and use
 * counts, so an extra SharedBytes copy held in such a test would change the numbers it expects.
 */
#include "base/node.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/meta.h"
#include "hex_bytes.h"
#include "leaf_model.h"
#include "vorl/fatal.h"

namespace vorl {
namespace {

using testing::Bytes;
using testing::bytes_of;

SharedBytes sb(std::string_view s) { return SharedBytes(s); }

std::vector<SharedBytes> sbs(std::initializer_list<std::string_view> list) {
  std::vector<SharedBytes> out;
  for (auto s : list) out.push_back(sb(s));
  return out;
}

// Keys are given in stored form, without the first prefix_len bytes of lo, while lo and hi are
// whole keys; an empty hi means no upper bound. Each value is "v" plus its stored key, so "b"
// holds "vb".
Node leaf(std::initializer_list<std::string_view> keys, std::string_view lo = "", std::string_view hi = "",
          std::uint8_t prefix_len = 0) {
  Node n;
  n.lo = sb(lo);
  n.hi = sb(hi);
  n.prefix_len = prefix_len;
  std::vector<SharedBytes> values;
  for (auto k : keys) values.push_back(sb("v" + std::string(k)));
  n.data = Leaf(sbs(keys), values);
  return n;
}

// The i-th key belongs to the i-th pointer, so both lists must have the same length. Bounds and
// prefix keep their defaults.
Node index(std::initializer_list<std::string_view> keys, std::vector<PageId> pointers) {
  Node n;
  n.data = Index{sbs(keys), std::move(pointers)};
  return n;
}

// Catches only Fatal; another exception escapes and fails the test. The marker returned when
// nothing was thrown makes a missing fatal visible in an EXPECT_EQ, and lets EXPECT_NE ask for a
// fatal of whatever text.
std::string fatal_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fatal& e) {
    return e.text();
  }
  return "<no fatal>";
}

// Gives the stored keys in node order, so a comparison checks the order as well as the content,
// without the prefix.
std::vector<std::string> keys_of(const Node& n) {
  std::vector<std::string> out;
  const auto keys = n.is_leaf() ? n.leaf().keys() : n.index().keys;
  for (const auto& k : keys) out.push_back(k.to_string());
  return out;
}

using Strings = std::vector<std::string>;

// ---- apply_link

TEST(ApplyLink, SetInsertsInOrderOrReplacesOnlyTheValue) {
  Node n = leaf({});
  apply_link(n, Link::set(sb("m"), sb("1")));  // empty leaf: position 0
  apply_link(n, Link::set(sb("a"), sb("2")));
  apply_link(n, Link::set(sb("z"), sb("3")));
  EXPECT_EQ(keys_of(n), (Strings{"a", "m", "z"}));
  apply_link(n, Link::set(sb("m"), sb("new")));
  EXPECT_EQ(keys_of(n), (Strings{"a", "m", "z"}));
  // Position 1 is "m", between "a" and "z".
  EXPECT_EQ(n.leaf().value_shared(1), sb("new"));
}

// A short string goes into the leaf's block; one too long for it is shared with the
// fragment, never copied.
TEST(ApplyLink, SetCopiesShortStringsAndSharesLongOnes) {
  Node n = leaf({});
  // The 30-byte key is too long to be held inline but short enough to pack, so its use count tells
  // whether the leaf took a reference. The value is one byte over the packing limit.
  Link l = Link::set(sb(std::string(30, 'k')), sb(std::string(kMaxPackedLen + 1, 'v')));
  apply_link(n, l);
  // One holder, the link itself, means the leaf copied the key's bytes. The value has two, the
  // link and the leaf, and both see the same address.
  EXPECT_EQ(l.get_if<Link::Set>()->key.use_count(), 1u);
  EXPECT_EQ(l.get_if<Link::Set>()->value.use_count(), 2u);
  EXPECT_EQ(n.leaf().value(0).data(), l.get_if<Link::Set>()->value.data());
  EXPECT_EQ(n.leaf().key_shared(0), sb(std::string(30, 'k')));
}

TEST(ApplyLink, DelRemovesPresentKeyAndIgnoresAbsentOne) {
  Node n = leaf({"a", "b"});
  apply_link(n, Link::del(sb("x")));
  EXPECT_EQ(keys_of(n), (Strings{"a", "b"}));
  apply_link(n, Link::del(sb("a")));
  EXPECT_EQ(keys_of(n), (Strings{"b"}));
  EXPECT_EQ(n.leaf().values(), sbs({"vb"}));
  // Removing the last key leaves an empty leaf, which is a valid state and no error.
  apply_link(n, Link::del(sb("b")));
  EXPECT_EQ(n.len(), 0u);
}

TEST(ApplyLink, MergeIntentionConfirmRemovesExactlyTheMergingChild) {
  Node n = index({"", "g", "p"}, {10, 11, 12});
  // The intention only marks the child; its key and pointer stay until the confirm.
  apply_link(n, Link::parent_merge_intention(11));
  EXPECT_EQ(n.merging_child, std::optional<PageId>(11));
  // The confirm carries no page id. It relies on merging_child, here 11, finds that at position 1
  // of the pointers, and drops key "g" and pointer 11 together before clearing the mark.
  apply_link(n, Link::parent_merge_confirm());
  EXPECT_FALSE(n.merging_child.has_value());
  EXPECT_EQ(keys_of(n), (Strings{"", "p"}));
  EXPECT_EQ(n.index().pointers, (std::vector<PageId>{10, 12}));
  // After a confirm a new intention is accepted.
  apply_link(n, Link::parent_merge_intention(12));
  EXPECT_EQ(n.merging_child, std::optional<PageId>(12));
}

TEST(ApplyLink, ChildMergeCapClosesTheNode) {
  Node n = leaf({"a"});
  apply_link(n, Link::child_merge_cap());
  EXPECT_TRUE(n.merging);
  const char* text = "somehow a link was applied to a node after it was merged";
  // Once merging is set, even a second cap is refused, as are sets and deletes.
  EXPECT_EQ(fatal_text([&] { apply_link(n, Link::child_merge_cap()); }), text);
  EXPECT_EQ(fatal_text([&] { apply_link(n, Link::set(sb("b"), sb("1"))); }), text);
  EXPECT_EQ(fatal_text([&] { apply_link(n, Link::del(sb("a"))); }), text);
}

TEST(ApplyLink, FatalTextsInCheckOrder) {
  // With prefix_len 1 the stored keys are compared with hi "ad" less its first byte, that is with
  // "d".
  Node bounded = leaf({}, "ab", "ad", 1);
  Node idx = index({""}, {4});
  Node busy = index({"", "k"}, {4, 5});
  busy.merging_child = 5;
  Node merged_index = idx;
  merged_index.merging = true;
  Node unbounded_leaf = leaf({});
  struct Case {
    const char* name;
    Node node;
    Link link;
    std::string text;
  };
  // Several links break two rules at once, so the expected text also fixes which check runs first.
  // Reordering the checks in apply_link would change these texts.
  const Case cases[] = {
      // The merged check comes before the kind check.
      {"merged index", merged_index, Link::set(sb("a"), sb("1")),
       "somehow a link was applied to a node after it was merged"},
      // Stored key "d" is not below hi "ad" without its 1-byte prefix ("d").
      {"set at hi", bounded, Link::set(sb("d"), sb("1")),
       "assertion failed: *key < self.hi[self.prefix_len as usize..]"},
      // The hi check comes before the kind check.
      {"set on bounded index",
       [&] {
         Node n = idx;
         n.hi = sb("b");
         return n;
       }(),
       Link::set(sb("c"), sb("1")), "assertion failed: *key < self.hi[self.prefix_len as usize..]"},
      {"set on index", idx, Link::set(sb("a"), sb("1")), "tried to Set a value to an index"},
      {"del on index", idx, Link::del(sb("a")), "tried to attach a Del to an Index chain"},
      {"second intention", busy, Link::parent_merge_intention(4),
       "trying to merge ParentMergeIntention(4) into node " + node_debug(busy) +
           " which is already merging another child"},
      {"intention of pid 0", idx, Link::parent_merge_intention(0), "called `Option::unwrap()` on a `None` value"},
      {"confirm without intention", idx, Link::parent_merge_confirm(),
       "assertion failed: self.merging_child.is_some()"},
      {"confirm on leaf",
       [&] {
         // The mark is set by hand so that the confirm gets past the merging_child check and
         // reaches the one on the kind of node.
         Node n = unbounded_leaf;
         n.merging_child = 3;
         return n;
       }(),
       Link::parent_merge_confirm(), "parent_merge_confirm called on leaf data"},
      {"confirm of unknown child",
       [&] {
         // Child 9 is not among the pointers, which hold only 4, so the confirm passes the
         // merging_child check and fails when it looks for the child's position.
         Node n = idx;
         n.merging_child = 9;
         return n;
       }(),
       Link::parent_merge_confirm(), "called `Option::unwrap()` on a `None` value"},
  };
  for (const Case& c : cases) {
    // apply_link changes the node it is given, so each case works on a copy.
    Node n = c.node;
    EXPECT_EQ(fatal_text([&] { apply_link(n, c.link); }), c.text) << c.name;
  }
  // Below hi is fine.
  Node ok = bounded;
  // Stored "c" stands for the whole key "ac", which sorts before "ad".
  apply_link(ok, Link::set(sb("c"), sb("1")));
  EXPECT_EQ(ok.len(), 1u);
}

// ---- lookups and prefixes

TEST(NodeLookup, LeafPairForKeyStripsThePrefix) {
  Node n = leaf({"b", "d"}, "pa", "pz", 1);
  // The answer is a position in the leaf: "pd" loses its "p" and matches stored "d" at position 1.
  // "pc" is within the bounds but absent, which gives no position instead of a fatal.
  auto found = leaf_pair_for_key(n, bytes_of("pd"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(n.leaf().key_shared(*found), sb("d"));
  EXPECT_EQ(n.leaf().value_shared(*found), sb("vd"));
  EXPECT_FALSE(leaf_pair_for_key(n, bytes_of("pc")).has_value());
  EXPECT_EQ(fatal_text([&] { (void)leaf_pair_for_key(index({""}, {2}), bytes_of("a")); }),
            "leaf_pair_for_key called on index node");
}

// Searches over many keys of every shape against std::map: lengths around the eight-byte
// steps of the comparison and past the inline limit (heap keys and slices), shared
// prefixes, zero and 0xFF bytes, and nodes small and large enough for every stage of the
// index search.
TEST(NodeLookup, SearchesMatchAnOrderedMap) {
  std::mt19937_64 rng(20);
  // The literal is split because a hex escape takes in all hex digits that follow, so "ab" would
  // become part of \xff. The length is passed because the first byte is zero and would otherwise
  // end the string.
  const std::string alphabet(
      "\x00\x01\x7f\x80\xfe\xff"
      "ab",
      8);
  auto random_key = [&] {
    static const std::size_t kLens[] = {0, 1, 7, 8, 9, 15, 16, 17, 22, 23, 24, 31, 40};
    std::string k(kLens[rng() % std::size(kLens)], 'a');
    // About two draws in three take index 6, the letter 'a', which gives keys long common
    // prefixes; the rest pick from all eight bytes.
    for (char& c : k) c = alphabet[rng() % 3 == 0 ? rng() % alphabet.size() : 6];
    return k;
  };
  for (std::size_t size : {1u, 2u, 3u, 9u, 33u, 64u, 257u}) {
    SCOPED_TRACE(size);
    std::map<std::string, PageId> model;
    // The empty key guarantees that every probe has a key at or below it, so std::prev below never
    // steps before begin(). A duplicate random key leaves the size as it was, and the loop simply
    // draws again.
    model.emplace("", 1000);
    while (model.size() < size) model.emplace(random_key(), 1000 + model.size());
    Node ix;
    Index index_data;
    Node lf;
    std::vector<SharedBytes> leaf_keys;
    std::vector<SharedBytes> leaf_values;
    for (const auto& [k, pid] : model) {
      index_data.keys.push_back(sb(k));
      index_data.pointers.push_back(pid);
      leaf_keys.push_back(sb(k));
      leaf_values.push_back(sb("v" + k));
    }
    ix.data = std::move(index_data);
    // Some keys as slices of one block, as a node read back from the log holds them.
    pack_node_entries(ix);
    lf.data = Leaf(leaf_keys, leaf_values);
    for (int probe = 0; probe < 400; ++probe) {
      std::string key = random_key();
      // Every fourth probe takes a key from the model, since random keys alone would seldom hit
      // the small nodes.
      if (probe % 4 == 0) key = std::next(model.begin(), static_cast<long>(rng() % model.size()))->first;
      // upper_bound gives the first key greater than the probe, so the entry before it is the
      // greatest key not above it: the child that must be chosen.
      auto below = std::prev(model.upper_bound(key));
      const auto pos = static_cast<std::size_t>(std::distance(model.begin(), below));
      EXPECT_EQ(index_next_node(ix, bytes_of(key)), (std::pair<std::size_t, PageId>{pos, below->second}))
          << ::testing::PrintToString(key);
      auto found = leaf_pair_for_key(lf, bytes_of(key));
      ASSERT_EQ(found.has_value(), model.count(key) == 1) << ::testing::PrintToString(key);
      if (found) {
        EXPECT_EQ(lf.leaf().value_shared(*found), sb("v" + key));
      }
    }
  }
}

TEST(NodeLookup, CheckedLeafPair) {
  Node n = leaf({"b"}, "pa", "pz", 1);
  auto [key, value] = checked_leaf_pair(n, bytes_of("pb"));
  EXPECT_EQ(key, sb("b"));
  EXPECT_EQ(value, std::optional<SharedBytes>(sb("vb")));
  // An absent key still comes back in stored form, "q" for "pq", with no value beside it.
  auto [absent, none] = checked_leaf_pair(n, bytes_of("pq"));
  EXPECT_EQ(absent, sb("q"));
  EXPECT_TRUE(absent.is_inline());
  EXPECT_FALSE(none.has_value());
  // "p" sorts before lo "pa". The next check uses hi itself, which is already outside: lo is
  // inclusive and hi exclusive.
  EXPECT_EQ(fatal_text([&] { (void)checked_leaf_pair(n, bytes_of("p")); }),
            "assertion failed: key >= self.lo.as_ref()");
  EXPECT_EQ(fatal_text([&] { (void)checked_leaf_pair(n, bytes_of("pz")); }),
            "assertion failed: key < self.hi.as_ref()");
}

TEST(NodeLookup, IndexNextNode) {
  Node n = index({"", "g", "p"}, {10, 11, 12});
  struct Case {
    const char* key;
    std::size_t pos;
    PageId pid;
  };
  // A child covers keys from its own key up to the next one: "h" lies between "g" and "p" and goes
  // to 11, and "zz" goes to the last child.
  for (const Case& c :
       {Case{"", 0, 10}, Case{"a", 0, 10}, Case{"g", 1, 11}, Case{"h", 1, 11}, Case{"p", 2, 12}, Case{"zz", 2, 12}}) {
    EXPECT_EQ(index_next_node(n, bytes_of(c.key)), (std::pair<std::size_t, PageId>{c.pos, c.pid})) << c.key;
  }
  // Without an empty first key nothing covers "a". A lookup below the first key is fatal and does
  // not fall back to the first child.
  Node no_empty = index({"g"}, {11});
  EXPECT_EQ(fatal_text([&] { (void)index_next_node(no_empty, bytes_of("a")); }), "failed to traverse index");
  EXPECT_EQ(fatal_text([&] { (void)index_next_node(index({}, {}), bytes_of("a")); }), "failed to traverse index");
  EXPECT_EQ(fatal_text([&] { (void)index_next_node(leaf({}), bytes_of("a")); }), "index_next_node called on leaf");
}

TEST(NodePrefix, StripAndRebuildRoundTrip) {
  Node n = leaf({}, "user/a", "user/q", 5);
  ByteSpan stored = strip_node_prefix(n, bytes_of("user/bob"));
  EXPECT_EQ(std::string(stored.begin(), stored.end()), "bob");
  // The prefix is taken from lo: its first 5 bytes, "user/", joined with "bob" give the whole key
  // back.
  SharedBytes whole = SharedBytes::join(n.lo.bytes().first(n.prefix_len), stored);
  EXPECT_EQ(whole, sb("user/bob"));
  // "user/" is shorter than lo "user/a" and sorts before it; "user/q" equals hi, which is
  // exclusive.
  EXPECT_EQ(fatal_text([&] { (void)strip_node_prefix(n, bytes_of("user/")); }), "assertion failed: *self.lo <= *key");
  EXPECT_EQ(fatal_text([&] { (void)strip_node_prefix(n, bytes_of("user/q")); }), "assertion failed: *self.hi > *key");
  // A key shorter than the prefix can never be covered.
  EXPECT_NE(fatal_text([&] { (void)node_suffix(n, bytes_of("use")); }), "<no fatal>");
}

TEST(NodeCopy, CloneSharesTheLeafUntilItChanges) {
  Node n = leaf({"a"});
  // Fifty bytes are too many to be held inline, so equal addresses below prove that the clone
  // shares the storage.
  apply_link(n, Link::set(sb("a"), sb(std::string(50, 'v'))));
  Node c = node_clone(n);
  EXPECT_EQ(c, n);
  EXPECT_EQ(c.leaf().value(0).data(), n.leaf().value(0).data());
  // Changing the clone must leave the original with its one entry, although both shared a leaf
  // until now.
  apply_link(c, Link::set(sb("b"), sb("1")));
  EXPECT_EQ(n.len(), 1u);
  EXPECT_EQ(c.len(), 2u);
  EXPECT_EQ(n.leaf().value_shared(0), sb(std::string(50, 'v')));
}

// ---- the entry block

TEST(EntryBlock, CopiesFollowTheFormRuleAndShareOneBlock) {
  // The lengths lie on both sides of the inline limit and of kMaxPackedLen. The final 40 follows
  // two strings too long to pack, to show that those take no room in the block.
  const std::size_t lengths[] = {0, 5, 22, 23, 100, kMaxPackedLen, kMaxPackedLen + 1, 4000, 40};
  std::size_t capacity = 0;
  std::size_t packed = 0;
  for (std::size_t len : lengths) {
    // Only strings that pack count towards the capacity, so the block is filled to its last byte
    // and the 23 extra bytes tried later find 0 left.
    if (EntryBlock::packs(len)) {
      capacity += len;
      ++packed;
    }
  }
  std::vector<SharedBytes> copies;
  {
    EntryBlock block(capacity);
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
      // The source string dies at the end of this statement, so each copy must hold its own bytes.
      // A different letter per index shows up any overlap.
      copies.push_back(block.copy(bytes_of(std::string(lengths[i], static_cast<char>('a' + i)))));
    }
    EXPECT_EQ(fatal_text([&] { (void)block.copy(bytes_of(std::string(23, 'z'))); }),
              "entry block full: 23 bytes do not fit in the 0 left");
  }
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    SCOPED_TRACE(lengths[i]);
    EXPECT_EQ(copies[i].as_string_view(), std::string(lengths[i], static_cast<char>('a' + i)));
    EXPECT_EQ(copies[i].is_inline(), lengths[i] <= SharedBytes::kInlineCapacity);
    if (EntryBlock::packs(lengths[i])) {
      // The block's only holders are the slices, once the filler is gone.
      EXPECT_EQ(copies[i].use_count(), packed);
    } else if (!copies[i].is_inline()) {
      EXPECT_EQ(copies[i].use_count(), 1u);  // a block of its own
    }
  }
  // The packed bytes lie one after the other in one block, in the order copied.
  EXPECT_EQ(copies[4].data(), copies[3].data() + 23);
  EXPECT_EQ(copies[5].data(), copies[4].data() + 100);
  // copies[6] and copies[7] are not in the block, so the 40 bytes follow copies[5] directly, 23 +
  // 100 + kMaxPackedLen bytes after copies[3].
  EXPECT_EQ(copies[8].data(), copies[5].data() + kMaxPackedLen);
}

// Random sets and removes of keys and values of every form (empty, short, too long for the
// leaf's block) through fragments, against a map after every step; values taken out of a
// version must outlive it and every later one.
TEST(ApplyLink, LeafMatchesAModelThroughChanges) {
  std::mt19937 rng(7);
  auto text = [&rng](std::size_t max) { return testing::random_text(rng, max); };
  std::map<std::string, std::string> model;
  Node node = leaf({}, "", "");
  std::vector<std::pair<SharedBytes, std::string>> held;  // values taken out, and their bytes
  for (int step = 0; step < 600; ++step) {
    // One key in sixteen, on average, has at least kMaxPackedLen + 1 bytes, one too many to pack.
    const std::string key = rng() % 16 == 0 ? "k" + std::string(kMaxPackedLen, 'x') + text(4) : "k" + text(30);
    if (rng() % 4 == 0) {
      // The key is often absent; both the fragment and the map's erase then change nothing.
      apply_link(node, Link::del(sb(key)));
      model.erase(key);
    } else {
      const std::string value = text(rng() % 8 == 0 ? 900 : 120);
      apply_link(node, Link::set(sb(key), sb(value)));
      model[key] = value;
    }
    if (step % 37 == 0 && !node.leaf().empty()) {
      const std::size_t at = rng() % node.len();
      // The pair holds a shared value and an independent copy of its bytes, so later damage to the
      // shared storage would show.
      held.emplace_back(node.leaf().value_shared(at), std::string(testing::text_of(node.leaf().value(at))));
    }
    // Stops at the first step where leaf and map differ; a fatal failure inside the helper would
    // otherwise return only from the helper.
    ASSERT_NO_FATAL_FAILURE(testing::expect_leaf_is(node, model));
  }
  // Drops the last version of the leaf, so the values taken out must now keep their storage alive
  // by themselves.
  node = Node{};
  for (const auto& [copy, bytes] : held) EXPECT_EQ(copy.to_string(), bytes);
}

TEST(EntryBlock, PackingAnIndexMovesOnlyItsKeys) {
  Node n = index({"", "b", "c"}, {4, 5, 6});
  n.index().keys[1] = sb(std::string(30, 'b'));
  n.index().keys[2] = sb(std::string(40, 'c'));
  // The clone keeps the keys as they were, so the comparison after packing shows that the contents
  // did not change.
  const Node before = node_clone(n);
  pack_node_entries(n);
  EXPECT_EQ(n, before);
  // The 40-byte key starts right after the 30-byte one. The use count of 2 is these two keys; the
  // clone still holds the old strings, not the new block.
  EXPECT_EQ(n.index().keys[2].data(), n.index().keys[1].data() + 30);
  EXPECT_EQ(n.index().keys[1].use_count(), 2u);
  // A single string that packs keeps its own block: a block of one gains nothing.
  Node one = index({"", "b"}, {4, 5});
  one.index().keys[1] = sb(std::string(30, 'b'));
  const std::uint8_t* was = one.index().keys[1].data();
  pack_node_entries(one);
  EXPECT_EQ(one.index().keys[1].data(), was);
}

// ---- predecessor and bounds

TEST(ApproxPredecessor, Cases) {
  EXPECT_FALSE(approx_predecessor({}).has_value());
  // Dropping a trailing zero byte gives the exact predecessor. The length is passed because the
  // literal's own zero would end it.
  EXPECT_EQ(approx_predecessor(bytes_of(std::string_view("a\0", 2))), sb("a"));
  // The last byte, 0x62, is lowered to 0x61 and four 0xFF bytes follow. This is only approximate:
  // "aa" with five 0xFF bytes would lie between the result and "ab".
  EXPECT_EQ(approx_predecessor(bytes_of("ab")),
            SharedBytes(std::span<const std::uint8_t>(Bytes{0x61, 0x61, 0xFF, 0xFF, 0xFF, 0xFF})));
  EXPECT_EQ(approx_predecessor(bytes_of(std::string_view("\0", 1))), sb(""));
  for (std::string_view k : {"b", "abc", "z\x01"}) {
    auto p = approx_predecessor(bytes_of(k));
    ASSERT_TRUE(p.has_value());
    EXPECT_LT(*p, sb(k));
  }
}

TEST(KeyBounds, HiCoversBound) {
  Node open = leaf({}, "b", "");
  Node closed = leaf({}, "b", "m");
  for (const KeyBound& b : {KeyBound::included(sb("z")), KeyBound::excluded(sb("z")), KeyBound::unbounded()}) {
    EXPECT_TRUE(hi_covers_bound(open, b)) << key_bound_debug(b);
  }
  // hi "m" is exclusive: a range that includes "m" needs a key this node cannot hold, while one
  // that stops before "m" is fully covered.
  EXPECT_TRUE(hi_covers_bound(closed, KeyBound::included(sb("l"))));
  EXPECT_FALSE(hi_covers_bound(closed, KeyBound::included(sb("m"))));
  EXPECT_TRUE(hi_covers_bound(closed, KeyBound::excluded(sb("m"))));
  EXPECT_FALSE(hi_covers_bound(closed, KeyBound::excluded(sb("n"))));
  EXPECT_FALSE(hi_covers_bound(closed, KeyBound::unbounded()));
}

TEST(KeyBounds, LoCoversBound) {
  Node first = leaf({}, "", "m");
  for (const KeyBound& b : {KeyBound::included(sb("")), KeyBound::excluded(sb("")), KeyBound::unbounded()}) {
    EXPECT_TRUE(lo_covers_bound(first, b, true)) << key_bound_debug(b);
  }
  // With the flag true an unbounded bound is covered when lo is empty, with false when hi is
  // empty. This node has an empty lo and hi "m", so the two answers differ; the node after it has
  // them the other way round.
  EXPECT_FALSE(lo_covers_bound(first, KeyBound::unbounded(), false));  // backwards: whether hi is empty
  Node mid = leaf({}, "f", "");
  EXPECT_TRUE(lo_covers_bound(mid, KeyBound::unbounded(), false));
  EXPECT_FALSE(lo_covers_bound(mid, KeyBound::unbounded(), true));
  EXPECT_TRUE(lo_covers_bound(mid, KeyBound::included(sb("f")), false));
  EXPECT_FALSE(lo_covers_bound(mid, KeyBound::included(sb("e")), true));
  EXPECT_TRUE(lo_covers_bound(mid, KeyBound::excluded(sb("g")), false));
  // An excluded bound equal to lo is the one place where the flag decides for a bounded key:
  // covered with true, not with false.
  EXPECT_TRUE(lo_covers_bound(mid, KeyBound::excluded(sb("f")), true));
  EXPECT_FALSE(lo_covers_bound(mid, KeyBound::excluded(sb("f")), false));
}

// ---- debug texts

TEST(RecordDebug, Texts) {
  // Bytes print as decimal numbers: hi "b" is 98, and the builder's value "va" is 118, 97.
  Node n = leaf({"a"}, "", "b");
  n.next = 7;
  EXPECT_EQ(node_debug(n),
            "Node { prefix_len: 0, next: Some(7), merging_child: None, merging: false, lo: [], hi: [98], "
            "data: Leaf(Leaf { keys: [[97]], values: [[118, 97]] }) }");
  Node i = index({"", "k"}, {3, 4});
  i.merging_child = 4;
  i.merging = true;
  EXPECT_EQ(node_debug(i),
            "Node { prefix_len: 0, next: None, merging_child: Some(4), merging: true, lo: [], hi: [], "
            "data: Index(Index { keys: [[], [107]], pointers: [3, 4] }) }");
  EXPECT_EQ(link_debug(Link::set(sb("a"), sb("\x01"))), "Set([97], [1])");
  EXPECT_EQ(link_debug(Link::del(sb("a"))), "Del([97])");
  EXPECT_EQ(link_debug(Link::parent_merge_intention(9)), "ParentMergeIntention(9)");
  EXPECT_EQ(link_debug(Link::parent_merge_confirm()), "ParentMergeConfirm");
  EXPECT_EQ(link_debug(Link::child_merge_cap()), "ChildMergeCap");
  EXPECT_EQ(key_bound_debug(KeyBound::included(sb("a"))), "Included([97])");
  EXPECT_EQ(key_bound_debug(KeyBound::excluded(sb("a"))), "Excluded([97])");
  EXPECT_EQ(key_bound_debug(KeyBound::unbounded()), "Unbounded");

  Meta meta;
  EXPECT_EQ(meta_debug(meta), "Meta { inner: {} }");
  // "b" goes in first but prints second, since the entries are listed in key order.
  meta.inner.emplace(sb("b"), 3);
  meta.inner.emplace(sb("a"), 1);
  EXPECT_EQ(meta_debug(meta), "Meta { inner: {[97]: 1, [98]: 3} }");
  EXPECT_EQ(meta_lookup(meta, bytes_of("b")), std::optional<PageId>(3));
  EXPECT_FALSE(meta_lookup(meta, bytes_of("c")).has_value());
}

}  // namespace
}  // namespace vorl
