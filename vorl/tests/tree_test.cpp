/*
 * Tests the tree through its public operations, its node-splitting helpers and its text dump.
 * Small wrappers turn results into optional strings, so an absent key, a previous value and an
 * expectation taken from a std::map compare directly. Behavioural tests drive a fresh tree, often
 * once per backend, and structural ones then read nodes by page id or walk the levels to check
 * sizes, links and page counts. A randomized run mirrors operations in a std::map, also over pages
 * that lose races on purpose. The threaded tests join their threads before judging the final
 * state.
 */
#include "tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "fatal_text.h"
#include "testing/paged_tree.h"
#include "testing/racy_pages.h"
#include "tree_test_support.h"

namespace vorl {
namespace {

using testing::new_mem_tree;
using testing::sp;
using testing::str;
using testing::TestTree;

using testing::Backend;
using testing::backend_name;
using testing::kBackends;
using testing::make_tree;

// Zero padding makes byte order equal numeric order, which the split tests rely on. This holds for
// 0 to 99 only: 100 gives "k100", which sorts between "k10" and "k11".
std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%02d", i);
  return buf;
}

// A failed read also comes back as nullopt, the same as an absent key. The EXPECT has marked the
// test failed by then, so an error cannot pass for absence.
std::optional<std::string> get(const Tree& tree, std::string_view key) {
  auto r = tree.get(sp(key));
  EXPECT_TRUE(r.ok());
  return r.ok() ? str(r.value()) : std::nullopt;
}

// Yields the value that was replaced, or nullopt if the key was new, so callers check the write
// and its report in one comparison.
std::optional<std::string> put(const Tree& tree, std::string_view key, std::string_view value) {
  auto r = tree.insert(sp(key), sp(value));
  EXPECT_TRUE(r.ok());
  return r.ok() ? str(r.value()) : std::nullopt;
}

// Yields the value that was removed, or nullopt if there was nothing to remove.
std::optional<std::string> del(const Tree& tree, std::string_view key) {
  auto r = tree.remove(sp(key));
  EXPECT_TRUE(r.ok());
  return r.ok() ? str(r.value()) : std::nullopt;
}

TEST(TreeTest, ReadsAndWritesOfOneKey) {
  for (Backend backend : kBackends) {
    SCOPED_TRACE(backend_name(backend));
    TestTree t = make_tree(backend);
    EXPECT_EQ(get(t.tree, "a"), std::nullopt);
    EXPECT_EQ(put(t.tree, "a", "1"), std::nullopt);
    EXPECT_EQ(get(t.tree, "a"), "1");
    EXPECT_EQ(put(t.tree, "a", "2"), "1");
    EXPECT_EQ(get(t.tree, "a"), "2");

    // Unchanged values and absent deletes append nothing.
    const PageId leaf = testing::leaf_pid(t, "a");
    // Counted before the two calls that must change nothing, so the same number serves as the
    // baseline for them and for the real delete further down.
    const std::size_t versions = testing::versions_of(t, leaf);
    EXPECT_EQ(put(t.tree, "a", "2"), "2");
    EXPECT_EQ(del(t.tree, "zz"), std::nullopt);
    EXPECT_EQ(testing::versions_of(t, leaf), versions);

    EXPECT_EQ(del(t.tree, "a"), "2");
    EXPECT_EQ(get(t.tree, "a"), std::nullopt);
    // One more version than the baseline: the delete is recorded once, and the two calls before it
    // left no trace.
    EXPECT_EQ(testing::versions_of(t, leaf), versions + 1);

    // Values up to 22 bytes are inline, longer ones shared blocks; both read back whole.
    std::optional<std::string> previous;
    // Length 0 checks that an empty value is stored and differs from absence: the put of 22 bytes
    // must report "" as the previous value, while the very first put must report nullopt. 22 and
    // 23 sit on either side of the inline limit.
    for (std::size_t len : {0, 22, 23, 300}) {
      std::string value(len, 'v');
      ASSERT_EQ(put(t.tree, "len", value), previous);
      previous = value;
      auto read = t.tree.get(sp("len"));
      ASSERT_TRUE(read.ok() && read.value());
      EXPECT_EQ(read.value()->to_string(), value);
      EXPECT_EQ(read.value()->is_inline(), len <= 22);
    }
  }
}

// Each row is one compare-and-swap on key "k". A missing `stored` leaves the key absent, a missing
// `expected` demands absence, and a missing `proposed` asks for a delete. `after` is what a read
// must find, whether or not the swap went through.
TEST(TreeTest, CompareAndSwapCases) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
    std::optional<std::string> proposed;
    bool succeeds;
    std::optional<std::string> after;
  };
  // The prefix and longer rows catch a comparison that looks only at the common length: "ol" and
  // "oldx" both agree with "old" as far as the shorter one goes, yet neither may match.
  const Case cases[] = {
      {"none on absent", std::nullopt, std::nullopt, "new", true, "new"},
      {"none on present", "old", std::nullopt, "new", false, "old"},
      {"value on absent", std::nullopt, "old", "new", false, std::nullopt},
      {"equal then delete", "old", "old", std::nullopt, true, std::nullopt},
      {"none to none on absent", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
      {"same value again", "old", "old", "old", true, "old"},
      {"expected is a prefix", "old", "ol", "new", false, "old"},
      {"expected is longer", "old", "oldx", "new", false, "old"},
  };
  for (Backend backend : kBackends) {
    // A proposed value as bytes, and (where there is one) as the string to keep.
    for (bool as_string : {false, true}) {
      for (const Case& c : cases) {
        // The string form takes a value and not an optional, so the two rows that propose a delete
        // run only in the bytes form. The skip also ensures that `*c.proposed` below has something
        // to dereference.
        if (as_string && !c.proposed) continue;
        SCOPED_TRACE(std::string(c.name) + " on " + backend_name(backend) + (as_string ? ", as a string" : ""));
        TestTree t = make_tree(backend);
        if (c.stored) put(t.tree, "k", *c.stored);
        const PageId leaf = testing::leaf_pid(t, "k");
        const std::size_t versions = testing::versions_of(t, leaf);
        std::optional<Bytes> expected, proposed;
        if (c.expected) expected = sp(*c.expected);
        if (c.proposed) proposed = sp(*c.proposed);
        auto r = as_string ? t.tree.cas(sp("k"), expected, SharedBytes(*c.proposed))
                           : t.tree.cas(sp("k"), expected, proposed);
        ASSERT_TRUE(r.ok());
        if (c.succeeds) {
          EXPECT_TRUE(std::holds_alternative<std::monostate>(r.value()));
          // A successful compare-and-swap always appends its fragment, even one that changes nothing.
          EXPECT_EQ(testing::versions_of(t, leaf), versions + 1);
        } else {
          // std::get throws if the swap succeeded against expectation, so a wrong success still
          // fails the test here.
          const auto& mismatch = std::get<CasMismatch>(r.value());
          EXPECT_EQ(str(mismatch.current), c.stored);
          // The mismatch hands the proposal back along with the current value.
          EXPECT_EQ(str(mismatch.proposed), c.proposed);
          EXPECT_EQ(testing::versions_of(t, leaf), versions);
        }
        EXPECT_EQ(get(t.tree, "k"), c.after);
      }
    }
  }
  // A long string handed over is the one the tree keeps: no copy of its bytes.
  TestTree t = make_tree(kBackends[0]);
  // 4096 bytes is far above the 22 that fit inline, so the bytes live in a shared block whose
  // address can be compared afterwards. `big` stays alive until that comparison, so the address
  // cannot have been reused for another buffer.
  SharedBytes big(std::string(4096, 'b'));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(t.tree.cas(sp("big"), std::nullopt, big).value()));
  auto stored = t.tree.get(sp("big"));
  ASSERT_TRUE(stored.ok() && stored.value().has_value());
  // Compares addresses, not contents: an equal copy in another buffer would fail.
  EXPECT_EQ(stored.value()->data(), big.data());
}

// Builds a leaf by hand from whole keys, each with the value "v". The first `prefix` bytes are cut
// off before storing, as the node keeps only the rest, so each key must have at least that many
// bytes or substr throws. Keys are taken in the order given and must already be sorted. An empty
// `hi` stands for no upper bound.
Node leaf_of(const std::vector<std::string>& keys, std::string lo = "", std::string hi = "", std::uint8_t prefix = 0) {
  Node node;
  node.lo = SharedBytes(lo);
  node.hi = SharedBytes(hi);
  node.prefix_len = prefix;
  std::vector<SharedBytes> stored;
  std::vector<SharedBytes> values;
  for (const std::string& k : keys) {
    stored.emplace_back(std::string_view(k).substr(prefix));
    values.emplace_back("v");
  }
  node.data = Leaf(stored, values);
  return node;
}

TEST(TreeTest, HalvingKeepsTheFirstHalfAndShortensLeafSeparators) {
  // 17 entries split 9 | 8; the separator is the shortest prefix of the right half's first
  // key above the left half's last.
  struct Case {
    std::string last_left;
    std::string first_right;
    std::string separator;
  };
  // "apple" and "apricot" share "ap" and then 'r' is above 'p', so "apr" is enough. For "ab" and
  // "abc" the prefix "ab" only equals the left key, so the whole "abc" is needed. "k08" and "k09"
  // differ in the last byte, which leaves nothing to cut.
  const Case cases[] = {{"apple", "apricot", "apr"}, {"ab", "abc", "abc"}, {"k08", "k09", "k09"}};
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    // Upper-case 'A' sorts below the lower-case letters, so these eight fillers come first and
    // `last_left` becomes the ninth entry, the last one of the left half. The seven "z" keys bring
    // the total to 8 + 1 + 1 + 7 = 17.
    for (int i = 0; i < 8; ++i) keys.push_back("A" + std::to_string(i));
    keys.push_back(c.last_left);
    keys.push_back(c.first_right);
    for (int i = 0; i < 7; ++i) keys.push_back("z" + std::to_string(i));
    auto halves = tree_detail::halve_node(leaf_of(keys));
    EXPECT_EQ(str(halves.separator), c.separator);
    EXPECT_EQ(halves.left.len(), 9u);
    EXPECT_EQ(halves.right.len(), 8u);
    // Both halves must carry the same separator as their shared bound. Otherwise some keys would
    // belong to neither half or to both.
    EXPECT_EQ(halves.left.hi, halves.separator);
    EXPECT_EQ(halves.right.lo, halves.separator);
    EXPECT_EQ(halves.right.prefix_len, 0) << "the rightmost node of a level keeps no prefix";
  }

  // With bounds on both sides the halves take the longer shared prefixes, and stored keys
  // are rebuilt for them.
  std::vector<std::string> keys;
  // Gives "preax" to "preqx". The ninth is "preix" and the tenth "prejx", so the shortest prefix
  // that tells them apart is "prej".
  for (int i = 0; i < 17; ++i) keys.push_back("pre" + std::string(1, static_cast<char>('a' + i)) + "x");
  auto halves = tree_detail::halve_node(leaf_of(keys, "pre", "prez", 3));
  EXPECT_EQ(str(halves.separator), "prej");
  EXPECT_EQ(halves.left.prefix_len, 3);   // "pre" vs "prej"
  EXPECT_EQ(halves.right.prefix_len, 3);  // "prej" vs "prez"
  // The right half starts with "prejx", stored without its three prefix bytes.
  EXPECT_EQ(str(halves.right.leaf().key_shared(0)), "jx");

  // 2 + 255 = 257 entries, one above the 256 an index node may hold, and the odd entry goes to the
  // left: 129 and 128. The suffixes 1000 to 1254 all have four digits, which keeps the keys
  // sorted. Keys and pointers are parallel lists, so both grow together.
  Node index;
  index.data = Index{{SharedBytes(), SharedBytes("b")}, {5, 6}};
  for (int i = 0; i < 255; ++i) {
    index.index().keys.emplace_back("c" + std::to_string(1000 + i));
    index.index().pointers.push_back(8 + i);
  }
  auto split = tree_detail::halve_node(index);
  EXPECT_EQ(split.left.len(), 129u);
  EXPECT_EQ(split.right.len(), 128u);
  EXPECT_EQ(split.separator, split.right.index().keys.front()) << "index separators are whole keys";
}

// "f" falls between the empty first key and "m", so page 9 must land between pages 2 and 3.
TEST(TreeTest, ParentSplitInsertsOnceAtItsPlace) {
  Node parent;
  parent.data = Index{{SharedBytes(), SharedBytes("m")}, {2, 3}};
  EXPECT_TRUE(tree_detail::parent_split(parent, SharedBytes("f"), 9));
  EXPECT_EQ(parent.index().pointers, (std::vector<PageId>{2, 9, 3}));
  Node before = node_clone(parent);
  // The same separator with another page id is refused, and the comparison with the clone shows
  // that the refusal left the node untouched. This lets a split be announced to the parent more
  // than once without a second entry.
  EXPECT_FALSE(tree_detail::parent_split(parent, SharedBytes("f"), 10));
  EXPECT_EQ(parent, before);
  Node leaf = leaf_of({"a"});
  // Attaching a child to a leaf is a fatal error, not a false return, because a leaf has no child
  // pointers to extend.
  EXPECT_EQ(testing::fatal_text([&] { tree_detail::parent_split(leaf, SharedBytes("f"), 9); }),
            "tried to attach a ParentSplit to a Leaf chain");
}

TEST(TreeTest, SeventeenKeysSplitTheLeafAndTeachTheRoot) {
  for (Backend backend : kBackends) {
    SCOPED_TRACE(backend_name(backend));
    TestTree t = make_tree(backend);
    for (int i = 0; i <= 16; ++i) put(t.tree, key_of(i), "v");
    // Loaded once and used again after the split: the root keeps its page id while its contents
    // gain a second child.
    const PageId root = testing::Internals::shared(t.tree).root.load();
    // Sixteen entries stay; the seventeenth makes the next descent split.
    EXPECT_EQ(testing::read_node(t, root)->len(), 1u);
    // This read is more than a check: its descent performs the pending split. Without it the root
    // would still have one child below.
    EXPECT_EQ(get(t.tree, "k16"), "v");
    Node after = *testing::read_node(t, root);
    ASSERT_TRUE(after.is_index());
    ASSERT_EQ(after.len(), 2u);
    // The new entry is the first key of the right half. k00 to k08 stay on the left, k09 to k16
    // move right, and since k08 and k09 differ only in the last byte the separator is the whole
    // key.
    EXPECT_EQ(str(after.index().keys[1]), "k09");
    Node left = *testing::read_node(t, after.index().pointers[0]);
    Node right = *testing::read_node(t, after.index().pointers[1]);
    EXPECT_EQ(left.len(), 9u);
    EXPECT_EQ(right.len(), 8u);
    // The leaves are chained through `next` as well as named by the root, and the two views must
    // agree.
    EXPECT_EQ(left.next, after.index().pointers[1]);
    EXPECT_EQ(str(left.hi), "k09");
    EXPECT_EQ(str(right.lo), "k09");
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(get(t.tree, key_of(i)), "v");
  }
}

// Ascending keys of fixed width always go to the rightmost leaf, so left halves stay as their
// split left them, which makes the tree's size predictable.
TEST(TreeTest, RootHoistsOverManySequentialKeys) {
  TestTree t = new_mem_tree();
  const PageId first_root = testing::Internals::shared(t.tree).root.load();
  // With 9 entries left in each split leaf, 320,000 keys make about 35,500 leaves. With 129
  // children left in each split index node, those need about 275 parents, which is again more than
  // 256, so the root has to be hoisted a second time.
  constexpr int kKeys = 320'000;  // two hoists: the root's children exceed 256 twice
  char key[16];
  for (int i = 0; i < kKeys; ++i) {
    std::snprintf(key, sizeof key, "%08d", i);
    ASSERT_TRUE(t.tree.insert(sp(key), sp("v")).ok());
  }
  const PageId root = testing::Internals::shared(t.tree).root.load();
  EXPECT_NE(root, first_root);
  {
    EpochGuard guard;
    auto meta = t.pages->get_meta_page(guard);
    // The meta page must name the same root as the tree in memory. If it lagged behind a hoist, a
    // tree opened from it would start at the old root.
    EXPECT_EQ(meta_lookup(meta.value()->update->as_meta(), sp("test")), root);
  }
  // Samples 321 keys across the whole range, in steps that do not line up with node sizes.
  for (int i = 0; i < kKeys; i += 997) {
    std::snprintf(key, sizeof key, "%08d", i);
    EXPECT_EQ(get(t.tree, key), "v");
  }
  testing::Shape shape = testing::walk_levels(t);
  // A new tree has two levels, an index root over one leaf, and each hoist adds one.
  EXPECT_GE(shape.levels, 4u);
  EXPECT_EQ(shape.keys.size(), static_cast<std::size_t>(kKeys));
  EXPECT_TRUE(std::is_sorted(shape.keys.begin(), shape.keys.end()));
}

TEST(TreeTest, RemovingMostKeysMergesNodes) {
  for (Backend backend : kBackends) {
    SCOPED_TRACE(backend_name(backend));
    TestTree t = make_tree(backend);
    constexpr int kKeys = 2000;
    char key[16];
    for (int i = 0; i < kKeys; ++i) {
      std::snprintf(key, sizeof key, "m%05d", i);
      put(t.tree, key, "v");
    }
    // Page count of the full tree, the yardstick for how far the merges shrink it.
    const std::size_t pages_full = testing::pages_in_use(t);
    for (int i = 0; i < kKeys; ++i) {
      // Every tenth key survives, 200 of 2000, spread evenly so that leaves all over the tree
      // become under-full and not just those at one end.
      if (i % 10 == 0) continue;
      std::snprintf(key, sizeof key, "m%05d", i);
      del(t.tree, key);
    }
    // Reads descend through the under-full leaves and finish their merges.
    for (int i = 0; i < kKeys; ++i) {
      std::snprintf(key, sizeof key, "m%05d", i);
      EXPECT_EQ(get(t.tree, key), i % 10 == 0 ? std::optional<std::string>("v") : std::nullopt) << key;
    }
    // Must fall below a third of the full count. Leaving emptied leaves in place would keep nearly
    // every page in use.
    EXPECT_LT(testing::pages_in_use(t) * 3, pages_full) << t.tree.fmt();
    testing::Shape shape = testing::walk_levels(t);
    EXPECT_EQ(shape.keys.size(), static_cast<std::size_t>(kKeys / 10));
    EXPECT_EQ(shape.nodes + 2, testing::pages_in_use(t)) << "merged pages are freed";
  }
}

// Pins the exact text of the dump, page ids included, so a change in format or in the order of
// page allocation shows up here. Keys and values print as byte numbers: "a" is 97 and "1" is 49.
// The index's single key is empty, since its first child covers everything from the start.
TEST(TreeTest, DumpOfAnIndexRootOverOneLeaf) {
  for (Backend backend : kBackends) {
    SCOPED_TRACE(backend_name(backend));
    TestTree t = make_tree(backend);
    put(t.tree, "a", "1");
    EXPECT_EQ(t.tree.fmt(),
              "Tree: \n\tPageCache { max: 4 free: [] }\n\tlevel 0:\n"
              "\t\t3: Node { prefix_len: 0, next: None, merging_child: None, merging: false, lo: [], hi: [], "
              "data: Index(Index { keys: [[]], pointers: [2] }) }\n"
              "\n\tlevel 1:\n"
              "\t\t2: Node { prefix_len: 0, next: None, merging_child: None, merging: false, lo: [], hi: [], "
              "data: Leaf(Leaf { keys: [[97]], values: [[49]] }) }\n");
  }
}

TEST(TreeTest, DumpWritesWhatWritersLeaveAndStopsOnLoops) {
  // A parent that still names a child the chain already skips (absorbed, not confirmed).
  TestTree t = testing::tree_of_leaves({{"", {"a"}}, {"m", {"n"}}});
  const PageId root = testing::Internals::shared(t.tree).root.load();
  const PageId left = testing::read_node(t, root)->index().pointers[0];
  const PageId right = testing::read_node(t, root)->index().pointers[1];
  {
    EpochGuard guard;
    Node absorbed = *testing::read_node(t, left);
    // An empty upper bound and no `next` make the left leaf the end of its level, while the root
    // goes on naming the right one. The right leaf's entries are not carried over, as only the
    // links matter to what is tested here.
    absorbed.hi = SharedBytes();
    absorbed.next.reset();
    // The replacement is made against this view of the page, so it has to be taken under the same
    // guard and after any earlier change to the page. The ASSERT catches a replacement that was
    // not installed, which would leave the dump nothing to report.
    auto view = t.pages->get(left, guard).value().value();
    ASSERT_TRUE(t.pages->replace(left, view, std::move(absorbed), guard).value().is_installed());
  }
  std::string dump = t.tree.fmt();
  EXPECT_NE(dump.find("expected pids {" + std::to_string(right) + "} but never saw them on this level"),
            std::string::npos)
      << dump;

  // A level chain that leads back to a page already printed ends the dump.
  {
    EpochGuard guard;
    Node looped = *testing::read_node(t, left);
    // The shortest possible loop: the leaf names itself as its right neighbour. A dump that only
    // followed `next` would never return.
    looped.next = left;
    auto view = t.pages->get(left, guard).value().value();
    ASSERT_TRUE(t.pages->replace(left, view, std::move(looped), guard).value().is_installed());
  }
  dump = t.tree.fmt();
  EXPECT_NE(dump.find("loop: pid " + std::to_string(left)), std::string::npos) << dump;
}

// The same for an index node absorbed but not confirmed: met as the dump moves from that
// index level to the next, it is noted, and the dump goes on to the leaves.
TEST(TreeTest, DumpNotesAnUnconfirmedAbsorbBetweenIndexLevels) {
  TestTree t = testing::new_mem_tree();
  char key[16];
  // 6000 ascending keys make roughly 660 leaves, more than one index node can hold, so the root
  // ends up over several index nodes. The test needs that middle level.
  for (int i = 0; i < 6000; ++i) {
    std::snprintf(key, sizeof key, "k%05d", i);
    put(t.tree, key, "v");
  }
  const PageId root = testing::Internals::shared(t.tree).root.load();
  ASSERT_GE(testing::read_node(t, root)->index().pointers.size(), 2u);
  const PageId left = testing::read_node(t, root)->index().pointers[0];
  const PageId right = testing::read_node(t, root)->index().pointers[1];
  {
    EpochGuard guard;
    Node absorbed = *testing::read_node(t, left);
    const Node child = *testing::read_node(t, right);
    // Confirms that the root's children are index nodes. With leaves here, this would repeat the
    // previous test.
    ASSERT_TRUE(absorbed.is_index() && child.is_index());
    // Only the chain matters to the dump: the leaves below stay chained as they are.
    absorbed.hi = child.hi;
    // Taking over the right node's bound and link makes the chain skip that node, as a finished
    // absorb would, while the root still names it.
    absorbed.next = child.next;
    auto view = t.pages->get(left, guard).value().value();
    ASSERT_TRUE(t.pages->replace(left, view, std::move(absorbed), guard).value().is_installed());
  }
  const std::string dump = t.tree.fmt();
  const std::size_t noted = dump.find("expected pids {" + std::to_string(right) + "} but never saw them on this level");
  ASSERT_NE(noted, std::string::npos) << dump;
  // The note must follow the heading of the next level. If there were no level 2, find would
  // return npos, the largest value, and the check would fail too.
  EXPECT_LT(dump.find("\n\tlevel 2:\n"), noted);
  EXPECT_NE(dump.find("data: Leaf(", noted), std::string::npos) << "the dump goes on to the leaves";
}

// ---- the model test: every operation against std::map

std::string random_key(std::mt19937_64& rng) {
  static const std::uint8_t alphabet[] = {0x00, 'a', 'b', 0xFF};
  static const std::string long_prefix(300, 'p');
  std::string key;
  if (rng() % 4 == 0) key = long_prefix;
  const std::size_t len = 1 + rng() % 7;
  for (std::size_t i = 0; i < len; ++i) key.push_back(static_cast<char>(alphabet[rng() % 4]));
  return key;
}

// The lengths cover an empty value, both sides of the inline limit and a long shared block.
std::string random_value(std::mt19937_64& rng) {
  static const std::size_t lengths[] = {0, 22, 23, 300};
  return std::string(lengths[rng() % 4], static_cast<char>('A' + rng() % 26));
}

using Model = std::map<std::string, std::string>;

// Copies a found pair into plain strings so it can be compared with a map entry. An error counts
// as a test failure and then reads as "nothing found", which also ends the scan loops that use
// this.
std::optional<std::pair<std::string, std::string>> pair_of(const Result<std::optional<KeyValue>>& r) {
  EXPECT_TRUE(r.ok());
  if (!r.ok() || !r.value()) return std::nullopt;
  return std::make_pair(r.value()->first.to_string(), r.value()->second.to_string());
}

// Applies random operations to the tree and to a std::map and compares what they return. The map
// changes only after the tree's answer has been checked, because the answers describe the state
// before the operation. A failed ASSERT leaves just this function, and the caller carries on with
// its own checks.
void run_model(const Tree& tree, std::uint64_t seed, int ops) {
  std::mt19937_64 rng(seed);
  Model model;
  auto model_at = [&](const std::string& k) -> std::optional<std::string> {
    auto it = model.find(k);
    return it == model.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  for (int op = 0; op < ops; ++op) {
    SCOPED_TRACE("op " + std::to_string(op));
    const std::string key = random_key(rng);
    // Three of the nine cases insert, while plain removes and takes share one, so the tree grows
    // over the run while still losing keys.
    switch (rng() % 9) {
      case 0:
      case 8:
      case 1: {
        const std::string value = random_value(rng);
        ASSERT_EQ(put(tree, key, value), model_at(key));
        model[key] = value;
        break;
      }
      case 2: {
        if (rng() % 2 == 0) {
          ASSERT_EQ(del(tree, key), model_at(key));
          model.erase(key);
          break;
        }
        // Taken from above `key` up to a bound: next to it, some way on, or below it.
        const std::string before = rng() % 2 ? key + '\xFF' : random_key(rng);
        // upper_bound skips `key` itself, as the lower end of a take is exclusive too.
        auto it = model.upper_bound(key);
        std::optional<std::pair<std::string, std::string>> want;
        if (it != model.end() && it->first < before) want = *it;
        ASSERT_EQ(pair_of(tree.take_first_between(sp(key), sp(before))), want);
        if (want) model.erase(want->first);
        break;
      }
      case 3: ASSERT_EQ(get(tree, key), model_at(key)); break;
      case 4: {
        // Half of the expectations are right.
        std::optional<std::string> expected = rng() % 2 ? model_at(key) : std::optional<std::string>(random_value(rng));
        std::optional<std::string> proposed;
        // Two times in three a value is proposed, otherwise a delete.
        if (rng() % 3) proposed = random_value(rng);
        std::optional<Bytes> e, p;
        if (expected) e = sp(*expected);
        if (proposed) p = sp(*proposed);
        auto r = tree.cas(sp(key), e, p);
        ASSERT_TRUE(r.ok());
        // Decided by comparing, not by the coin toss above, since a random expectation can happen
        // to be right. It has to be worked out before the model changes below.
        const bool holds = expected == model_at(key);
        ASSERT_EQ(std::holds_alternative<std::monostate>(r.value()), holds);
        if (!holds) {
          ASSERT_EQ(str(std::get<CasMismatch>(r.value()).current), model_at(key));
        } else if (proposed) {
          model[key] = *proposed;
        } else {
          // Also reached when absence was expected and nothing proposed; erasing a missing key
          // then leaves the model as it is.
          model.erase(key);
        }
        break;
      }
      case 5: {
        // lower_bound is the first key not below `key`, so the entry before it is the greatest one
        // strictly below. At begin() there is none.
        auto it = model.lower_bound(key);
        std::optional<std::pair<std::string, std::string>> want;
        if (it != model.begin()) want = *std::prev(it);
        ASSERT_EQ(pair_of(tree.get_lt(sp(key))), want);
        break;
      }
      case 6: {
        // Strictly greater, so a stored `key` is not its own successor.
        auto it = model.upper_bound(key);
        std::optional<std::pair<std::string, std::string>> want;
        if (it != model.end()) want = *it;
        ASSERT_EQ(pair_of(tree.first_after(sp(key))), want);
        break;
      }
      case 7: {
        // A prefix scan of a few steps, or a backward scan between two keys.
        const std::size_t limit = 1 + rng() % 40;
        std::vector<std::pair<std::string, std::string>> got, want;
        if (rng() % 2) {
          // A one-byte key halves to an empty prefix, which matches every key. A key with the long
          // prefix halves to about 150 'p's, which matches all keys of that family.
          const std::string prefix = key.substr(0, key.size() / 2);
          RangeIter it = tree.prefix_range(sp(prefix));
          while (got.size() < limit) {
            auto p = pair_of(it.next());
            if (!p) break;
            got.push_back(*p);
          }
          for (auto m = model.lower_bound(prefix); m != model.end() && want.size() < limit; ++m) {
            // Keys that share a prefix sit next to each other in the map, so the first one without
            // it ends the expected list.
            if (m->first.compare(0, prefix.size(), prefix) != 0) break;
            want.push_back(*m);
          }
        } else {
          const std::string other = random_key(rng);
          // If both keys are equal, min and max both return `key`, and the range from it up to but
          // excluding it is empty in the tree and in the model.
          const std::string& lo = std::min(key, other);
          const std::string& hi = std::max(key, other);
          RangeIter it = tree.range(KeyBound::included(sp(lo)), KeyBound::excluded(sp(hi)));
          while (got.size() < limit) {
            auto p = pair_of(it.next_back());
            if (!p) break;
            got.push_back(*p);
          }
          for (auto m = model.lower_bound(hi); m != model.begin() && want.size() < limit;) {
            // Steps back before reading, because lower_bound(hi) is the first key outside the
            // range. The loop condition has already ruled out begin(), so there is an entry to
            // step to.
            --m;
            if (m->first < lo) break;
            want.push_back(*m);
          }
        }
        ASSERT_EQ(got, want);
        break;
      }
    }
  }
  // A final full scan both ways.
  std::vector<std::pair<std::string, std::string>> all(model.begin(), model.end());
  std::vector<std::pair<std::string, std::string>> forward, backward;
  RangeIter it = tree.range(KeyBound::unbounded(), KeyBound::unbounded());
  while (auto p = pair_of(it.next())) forward.push_back(*p);
  RangeIter back = tree.range(KeyBound::unbounded(), KeyBound::unbounded());
  while (auto p = pair_of(back.next_back())) backward.push_back(*p);
  // Reversed so that both directions are held against the same ascending list.
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, all);
  EXPECT_EQ(backward, all);
}

TEST(TreeTest, TakeFindsTheFirstKeyBehindLeavesEmptiedAtTheHead) {
  // None removed; a few leaves' worth (walked through); more than a take walks (read then
  // removed instead).
  for (const auto& [backend, removed] :
       {std::pair{Backend::Memory, 0}, {Backend::Memory, 40}, {Backend::PageCache, 40}, {Backend::PageCache, 700}}) {
    SCOPED_TRACE(::testing::Message() << backend_name(backend) << ", " << removed << " removed");
    TestTree t = make_tree(backend);
    char key[16];
    for (int i = 0; i < 1000; ++i) {
      std::snprintf(key, sizeof key, "m%04d", i);
      put(t.tree, key, key);
    }
    for (int i = 0; i < removed; ++i) {
      std::snprintf(key, sizeof key, "m%04d", i);
      del(t.tree, key);
    }
    // The smallest key left. With 40 removed this is "m0040", as m0000 to m0039 are gone.
    std::snprintf(key, sizeof key, "m%04d", removed);
    // With the remaining head key as the bound, nothing lies between, and the take must not remove
    // that key either: the next take still has to find it.
    EXPECT_EQ(pair_of(t.tree.take_first_between(sp("m"), sp(key))), std::nullopt) << "the bound is excluded";
    const auto taken = pair_of(t.tree.take_first_between(sp("m"), sp("n")));
    EXPECT_EQ(taken, std::make_optional(std::make_pair(std::string(key), std::string(key))));
    EXPECT_EQ(get(t.tree, key), std::nullopt);
    // The following key must still be there, so the take removed one pair and no more.
    std::snprintf(key, sizeof key, "m%04d", removed + 1);
    EXPECT_EQ(get(t.tree, key), key);
  }
}

// Draining a queue from its head leaves no chain of emptied leaves behind it for every
// later take to walk: the leaves a take walks past are merged away.
TEST(TreeTest, TakesFromTheHeadLeaveNoEmptiedLeavesBehind) {
  for (Backend backend : kBackends) {
    SCOPED_TRACE(backend_name(backend));
    TestTree t = make_tree(backend);
    char key[16];
    // Keys before the queue: the take's bound lies in a leaf that stays.
    for (int i = 0; i < 100; ++i) {
      std::snprintf(key, sizeof key, "a%04d", i);
      put(t.tree, key, key);
    }
    for (int i = 0; i < 2000; ++i) {
      std::snprintf(key, sizeof key, "m%04d", i);
      put(t.tree, key, key);
    }
    put(t.tree, "z", "z");  // and after it: an emptied queue's walk ends on a key beyond it
    for (int i = 0; i < 1990; ++i) {
      std::snprintf(key, sizeof key, "m%04d", i);
      ASSERT_EQ(pair_of(t.tree.take_first_between(sp("m"), sp("n"))),
                std::make_optional(std::make_pair(std::string(key), std::string(key))));
    }
    testing::Shape shape = testing::walk_levels(t);
    // 100 keys before the queue, the 10 messages not yet taken, and "z".
    EXPECT_EQ(shape.keys.size(), 111u);
    // The 2000 messages alone filled more than 200 leaves, so staying below 30 nodes is possible
    // only if the emptied ones were merged away.
    EXPECT_LT(shape.nodes, 30u) << t.tree.fmt();
    EXPECT_EQ(shape.nodes + 2, testing::pages_in_use(t)) << "pages neither in the tree nor freed";

    // Emptied, and asked again.
    for (int i = 1990; i < 2010; ++i) {
      std::snprintf(key, sizeof key, "m%04d", i);
      const auto taken = pair_of(t.tree.take_first_between(sp("m"), sp("n")));
      if (i < 2000) {
        ASSERT_EQ(taken, std::make_optional(std::make_pair(std::string(key), std::string(key))));
      } else {
        ASSERT_EQ(taken, std::nullopt);
      }
    }
    shape = testing::walk_levels(t);
    // The 100 keys before the queue and "z" remain.
    EXPECT_EQ(shape.keys.size(), 101u);
    EXPECT_EQ(shape.nodes + 2, testing::pages_in_use(t)) << "pages neither in the tree nor freed";
  }
}

// The same over a queue long enough for many index nodes: an emptied head leaf that is the
// first child of an index node stays until that node merges, and no chain of emptied
// leaves grows behind it meanwhile.
TEST(TreeTest, DrainingALongQueueLeavesNoChainAtItsHead) {
  for (Backend backend : kBackends) {
    SCOPED_TRACE(backend_name(backend));
    TestTree t = make_tree(backend);
    char key[16];
    put(t.tree, "a", "a");
    // About 3300 leaves, hence some 25 index nodes above them, so the drain empties whole index
    // nodes and not only leaves.
    constexpr int kMessages = 30'000;
    for (int i = 0; i < kMessages; ++i) {
      std::snprintf(key, sizeof key, "m%06d", i);
      put(t.tree, key, key);
    }
    put(t.tree, "z", "z");
    for (int i = 0; i < kMessages - 10; ++i) {
      std::snprintf(key, sizeof key, "m%06d", i);
      ASSERT_EQ(pair_of(t.tree.take_first_between(sp("m"), sp("n"))),
                std::make_optional(std::make_pair(std::string(key), std::string(key))));
      // Checked every 1000 takes, since a chain could build up during the drain and be gone again
      // by the end.
      if (i % 1000 == 999) {
        const testing::Shape shape = testing::walk_levels(t);
        EXPECT_LE(shape.empty_leaves, 2u) << "after " << i + 1 << " takes";
      }
    }
    const testing::Shape shape = testing::walk_levels(t);
    // "a", "z" and the ten messages left over.
    EXPECT_EQ(shape.keys.size(), 12u);
    EXPECT_LT(shape.nodes, 40u) << t.tree.fmt();
    EXPECT_EQ(shape.nodes + 2, testing::pages_in_use(t)) << "pages neither in the tree nor freed";
  }
}

TEST(TreeTest, ModelOfEveryOperation) {
  for (Backend backend : kBackends) {
    SCOPED_TRACE(backend_name(backend));
    TestTree t = make_tree(backend);
    run_model(t.tree, 42, 20'000);
    testing::Shape shape = testing::walk_levels(t);
    // Three levels mean that index nodes have split as well, so the run has covered more than leaf
    // splits.
    EXPECT_GE(shape.levels, 3u);
    EXPECT_EQ(shape.nodes + 2, testing::pages_in_use(t)) << "pages neither in the tree nor freed";
    const std::string dump = t.tree.fmt();
    EXPECT_NE(dump.find("\tlevel 2:\n"), std::string::npos) << dump;
  }
}

// Runs the same model while the page layer makes some updates lose their race. Lost races may cost
// retries, but they must not change any answer or leave pages behind.
TEST(TreeTest, ModelHoldsWhenPageRacesAreLost) {
  for (double loss : {0.2, 0.6}) {
    SCOPED_TRACE(loss);
    // Declared outside the callback so the test keeps a handle on the wrapper and can ask it how
    // many races were lost.
    std::shared_ptr<testing::RacyPages> racy;
    TestTree t = new_mem_tree([&](std::shared_ptr<PageOps> inner) {
      racy = std::make_shared<testing::RacyPages>(std::move(inner), loss, 7);
      return racy;
    });
    run_model(t.tree, 43, 6'000);
    // Guards the test itself: with few losses, the run would say little about retries.
    EXPECT_GT(racy->losses(), 200u);
    // Splits and hoists that lost their race gave their pages back: every page in use
    // but META and the counter is a node of the tree.
    EXPECT_EQ(testing::walk_levels(t).nodes + 2, testing::pages_in_use(t));
  }
  {
    SCOPED_TRACE("page cache");
    TestTree paged = testing::new_paged_tree();
    auto racy = std::make_shared<testing::RacyPages>(paged.pages, 0.3, 11);
    // A second tree over the same pages and the same root, with the lossy wrapper in between, so
    // the operations below pass through it.
    TestTree t{
        paged.owner, nullptr, racy,
        open_tree_over(SharedBytes("test"), EngineContext{}, racy, testing::Internals::shared(paged.tree).root.load())};
    run_model(t.tree, 43, 6'000);
    EXPECT_GT(racy->losses(), 200u);
    // Used only to count pages, which it does on the page cache itself and not through the
    // wrapper. The walk above goes through the tree that the model ran on.
    TestTree direct{nullptr, nullptr, paged.pages, paged.tree};
    EXPECT_EQ(testing::walk_levels(t).nodes + 2, testing::pages_in_use(direct));
  }
}

// ---- concurrency

TEST(TreeConcurrency, WritersAndScannersSeeEveryAnchorInOrder) {
  for (Backend backend : kBackends) {
    SCOPED_TRACE(backend_name(backend));
    TestTree t = make_tree(backend);
    constexpr int kAnchors = 300;
    constexpr int kWriters = 8;
    constexpr int kWriterOps = 1500;
    char key[32];
    for (int i = 0; i < kAnchors; ++i) {
      std::snprintf(key, sizeof key, "k%04d", i * 10);
      put(t.tree, key, "anchor");
    }
    // Tells the scanners when to stop. The writers have no early return, so each one counts itself
    // down even after a failed operation.
    std::atomic<int> writers_left{kWriters};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937_64 rng(w);
        char k[32];
        for (int op = 0; op < kWriterOps; ++op) {
          // Keys between the anchors, written by this writer only.
          std::snprintf(k, sizeof k, "k%04d.%d.%d", static_cast<int>(rng() % kAnchors) * 10, w,
                        static_cast<int>(rng() % 8));
          if (rng() % 3 == 0) {
            if (!t.tree.remove(sp(k)).ok()) failed = true;
          } else {
            if (!t.tree.insert(sp(k), sp("w")).ok()) failed = true;
          }
        }
        --writers_left;
      });
    }
    for (int s = 0; s < 4; ++s) {
      threads.emplace_back([&, s] {
        // Two scanners go forward and two backward.
        const bool forward = s % 2 == 0;
        int scans = 0;
        // At least two scans each, even if the writers finish before this thread gets going.
        while (writers_left.load() > 0 || scans < 2) {
          ++scans;
          RangeIter it = t.tree.range(KeyBound::unbounded(), KeyBound::unbounded());
          std::optional<std::string> last;
          int anchors = 0;
          for (;;) {
            auto r = forward ? it.next() : it.next_back();
            if (!r.ok()) {
              failed = true;
              return;
            }
            if (!r.value()) break;
            std::string k = r.value()->first.to_string();
            // The comparison is strict, so a key returned twice counts as out of order as well.
            if (last && (forward ? !(*last < k) : !(k < *last))) {
              ADD_FAILURE() << "scan out of order: " << *last << " then " << k;
              failed = true;
              return;
            }
            // Anchors are told apart by value, as writers store "w".
            if (r.value()->second.to_string() == "anchor") ++anchors;
            last = std::move(k);
          }
          // Fewer means that a scan skipped part of the tree, more that it visited part of it
          // twice.
          if (anchors != kAnchors) {
            ADD_FAILURE() << "scan saw " << anchors << " anchors";
            failed = true;
            return;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(failed.load());
    testing::walk_levels(t);
  }
}

TEST(TreeConcurrency, EachTakenPairGoesToOneTaker) {
  for (Backend backend : kBackends) {
    SCOPED_TRACE(backend_name(backend));
    TestTree t = make_tree(backend);
    constexpr int kKeys = 3000;
    constexpr int kTakers = 6;
    char key[32];
    for (int i = 0; i < kKeys; ++i) {
      std::snprintf(key, sizeof key, "q%05d", i);
      put(t.tree, key, key);
    }
    // Sits exactly on the excluded bound of the takes, so it must survive them all.
    put(t.tree, "r", "past the bound");
    // Two writers append behind the queue's end meanwhile, so takes also lose to posts.
    std::atomic<bool> failed{false};
    // One list per taker, created before the threads start, so each thread appends to its own list
    // without a lock.
    std::vector<std::vector<std::string>> taken(kTakers);
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        char k[32];
        for (int i = 0; i < 500; ++i) {
          // Even offsets for one writer and odd for the other: together they add q03000 to q03999
          // without a clash.
          std::snprintf(k, sizeof k, "q%05d", kKeys + 2 * i + w);
          if (!t.tree.insert(sp(k), sp(k)).ok()) failed = true;
        }
      });
    }
    for (int c = 0; c < kTakers; ++c) {
      threads.emplace_back([&, c] {
        // Misses add up over the whole loop and are not reset by a success, so a taker gives up
        // after finding the queue empty 50 times in all. The yield gives the writers a chance to
        // add more in between.
        for (int misses = 0; misses < 50;) {
          auto r = t.tree.take_first_between(sp("q"), sp("r"));
          if (!r.ok()) {
            failed = true;
            return;
          }
          if (!r.value()) {
            ++misses;
            std::this_thread::yield();
            continue;
          }
          // Every queued pair has its key as its value, so a difference means that halves of two
          // pairs were mixed.
          if (r.value()->first.to_string() != r.value()->second.to_string()) failed = true;
          taken[c].push_back(r.value()->first.to_string());
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(failed.load());
    // Whatever the writers added after the takers gave up is still there.
    while (auto p = pair_of(t.tree.take_first_between(sp("q"), sp("r")))) taken[0].push_back(p->first);
    std::set<std::string> all;
    std::size_t count = 0;
    for (const auto& mine : taken) {
      count += mine.size();
      all.insert(mine.begin(), mine.end());
    }
    // The lists hold more entries than the set exactly when some key was handed out twice.
    EXPECT_EQ(count, all.size()) << "a pair was taken twice";
    // 3000 queued at the start plus two writers with 500 each; a smaller number means that a pair
    // was lost.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kKeys + 1000));
    EXPECT_EQ(get(t.tree, "r"), "past the bound");
  }
}

// Each insert reports the value it replaced, and the values are all different ("3.17" is thread 3,
// insert 17). If the inserts took effect one after another, these reports link into a single chain
// from the absent key to the final value.
TEST(TreeConcurrency, InsertsOfOneKeyFormOneChain) {
  for (Backend backend : kBackends) {
    SCOPED_TRACE(backend_name(backend));
    TestTree t = make_tree(backend);
    constexpr int kThreads = 8;
    constexpr int kInserts = 400;
    std::vector<std::vector<std::pair<std::string, std::string>>> seen(kThreads);  // (previous, new)
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
      threads.emplace_back([&, th] {
        for (int i = 0; i < kInserts; ++i) {
          std::string value = std::to_string(th) + "." + std::to_string(i);
          auto r = t.tree.insert(sp("key"), sp(value));
          ASSERT_TRUE(r.ok());
          // The first insert finds no key and records "", which no insert ever writes, so it marks
          // the start of the chain.
          seen[th].emplace_back(r.value() ? r.value()->to_string() : "", value);
        }
      });
    }
    for (auto& th : threads) th.join();
    std::map<std::string, std::string> next_of;  // previous -> the value that replaced it
    for (const auto& list : seen) {
      for (const auto& [previous, value] : list) {
        // Two inserts that report the same previous value would mean that one of them overwrote
        // the other without noticing.
        EXPECT_TRUE(next_of.emplace(previous, value).second) << previous << " was replaced twice";
      }
    }
    // Follow the chain from the empty start: it must visit every insert once.
    std::string at;
    std::size_t length = 0;
    // The walk ends: each value is recorded once as a replacement and "" never is, so the chain
    // cannot come back to a value it has passed.
    while (next_of.count(at)) {
      at = next_of[at];
      ++length;
    }
    // 8 threads with 400 inserts each: 3200 links. A shorter chain means that some insert is
    // missing from it.
    EXPECT_EQ(length, static_cast<std::size_t>(kThreads * kInserts));
    EXPECT_EQ(get(t.tree, "key"), at);
  }
}

TEST(TreeConcurrency, CasIncrementsAreExact) {
  for (Backend backend : kBackends) {
    SCOPED_TRACE(backend_name(backend));
    TestTree t = make_tree(backend);
    constexpr int kThreads = 8;
    constexpr int kIncrements = 300;
    put(t.tree, "counter", "0");
    // Neighbours so that the counter's leaf splits and merges meanwhile.
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
      threads.emplace_back([&, th] {
        for (int i = 0; i < kIncrements; ++i) {
          std::string neighbour = "c" + std::to_string(th) + "." + std::to_string(i % 20);
          if (i % 2) {
            ASSERT_TRUE(t.tree.insert(sp(neighbour), sp("x")).ok());
          } else {
            ASSERT_TRUE(t.tree.remove(sp(neighbour)).ok());
          }
          // Read, add one, and swap only if the value is still the one read. On a mismatch another
          // thread got in first, so the count is read afresh. With a plain insert, two threads
          // that both read 5 would both write 6 and one increment would be lost.
          for (;;) {
            auto current = t.tree.get(sp("counter"));
            ASSERT_TRUE(current.ok() && current.value());
            std::string now = current.value()->to_string();
            std::string next = std::to_string(std::stoi(now) + 1);
            auto r = t.tree.cas(sp("counter"), sp(now), sp(next));
            ASSERT_TRUE(r.ok());
            if (std::holds_alternative<std::monostate>(r.value())) break;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    // 8 threads with 300 increments each: exactly 2400.
    EXPECT_EQ(get(t.tree, "counter"), std::to_string(kThreads * kIncrements));
  }
}

TEST(TreeConcurrency, RacingCasFromAbsentHasOneWinner) {
  for (Backend backend : kBackends) {
    SCOPED_TRACE(backend_name(backend));
    TestTree t = make_tree(backend);
    constexpr int kThreads = 8;
    constexpr int kKeys = 60;
    // One row per thread, sized in advance, so the threads write to separate slots. An entry left
    // empty means that this thread won the key.
    std::vector<std::vector<std::optional<std::string>>> outcome(kThreads,
                                                                 std::vector<std::optional<std::string>>(kKeys));
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
      threads.emplace_back([&, th] {
        const std::string id = "id" + std::to_string(th);
        for (int k = 0; k < kKeys; ++k) {
          auto r = t.tree.cas(sp("slot" + std::to_string(k)), std::nullopt, sp(id));
          ASSERT_TRUE(r.ok());
          if (auto* mismatch = std::get_if<CasMismatch>(&r.value())) {
            // Absence was expected, so a mismatch can only mean that a value is there, and it has
            // to be reported.
            ASSERT_TRUE(mismatch->current.has_value());
            outcome[th][k] = mismatch->current->to_string();  // the winner this loser saw
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int k = 0; k < kKeys; ++k) {
      std::optional<std::string> winner = get(t.tree, "slot" + std::to_string(k));
      ASSERT_TRUE(winner);
      int winners = 0;
      for (int th = 0; th < kThreads; ++th) {
        if (!outcome[th][k]) {
          ++winners;
          EXPECT_EQ(*winner, "id" + std::to_string(th));
        } else {
          // No slot is changed or removed after it is won, so what a loser saw during the race
          // must equal what is read at the end.
          EXPECT_EQ(outcome[th][k], winner);
        }
      }
      EXPECT_EQ(winners, 1);
    }
  }
}

// All threads count upwards and the thread number comes last in the key, so they crowd around the
// same right-hand edge and compete for the same splits and hoists.
TEST(TreeConcurrency, SequentialWritersHoistTheRootTogether) {
  TestTree t = new_mem_tree();
  constexpr int kThreads = 8;
  constexpr int kKeys = 4000;
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      char key[32];
      for (int i = 0; i < kKeys; ++i) {
        std::snprintf(key, sizeof key, "%06d.%d", i, th);
        ASSERT_TRUE(t.tree.insert(sp(key), sp("v")).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  testing::Shape shape = testing::walk_levels(t);
  // Every key is unique, so an insert lost during a split or a hoist would show as a smaller
  // count.
  EXPECT_EQ(shape.keys.size(), static_cast<std::size_t>(kThreads * kKeys));
  // 32,000 keys need far more leaves than the 256 one root can name, so at least one hoist must
  // have happened.
  EXPECT_GE(shape.levels, 3u);
}

}  // namespace
}  // namespace vorl
