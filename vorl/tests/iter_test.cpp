#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "hex_bytes.h"
#include "testing/paged_tree.h"
#include "tree_test_support.h"

namespace vorl {
namespace {

using testing::hex;
using testing::TestTree;
using testing::new_mem_tree;
using testing::sp;

using Keys = std::vector<std::string>;

std::string h(std::string_view text) {
  testing::Bytes b = hex(text);
  return std::string(b.begin(), b.end());
}

std::optional<std::string> key_of(const Result<std::optional<KeyValue>>& r) {
  EXPECT_TRUE(r.ok());
  if (!r.ok() || !r.value()) return std::nullopt;
  return r.value()->first.to_string();
}

Keys take(RangeIter it, std::size_t limit, bool backward = false) {
  Keys out;
  while (out.size() < limit) {
    auto k = key_of(backward ? it.next_back() : it.next());
    if (!k) break;
    out.push_back(*k);
  }
  return out;
}

TEST(RangeIterTest, EmptyTreeYieldsNothing) {
  TestTree t = new_mem_tree();
  EXPECT_EQ(key_of(t.tree.get_lt(sp("k"))), std::nullopt);
  EXPECT_EQ(key_of(t.tree.first_after(sp("k"))), std::nullopt);
  EXPECT_TRUE(take(t.tree.prefix_range(sp("")), 10).empty());
  EXPECT_TRUE(take(t.tree.prefix_range(sp("")), 10, true).empty());
}

TEST(RangeIterTest, RangeEdgeCases) {
  for (testing::Backend backend : testing::kBackends) {
    SCOPED_TRACE(testing::backend_name(backend));
    TestTree t = testing::make_tree(backend);
    Keys all = {"a", h("61 FF"), h("61 FF 01"), "b", h("62 00"), "c"};
    for (int i = 0; i < 100; ++i) all.push_back("m" + std::to_string(100 + i));  // several leaves
    for (const char* k : {"FF", "FF FF", "FF FF 00"}) all.push_back(h(k));
    for (const std::string& k : all) ASSERT_TRUE(t.tree.insert(sp(k), sp("v")).ok());
    std::sort(all.begin(), all.end());

    struct Case {
      const char* name;
      std::function<Keys()> run;
      Keys want;
    };
    auto lt = [&](std::string k) { return [&t, k] { auto r = key_of(t.tree.get_lt(sp(k))); return r ? Keys{*r} : Keys{}; }; };
    auto gt = [&](std::string k) { return [&t, k] { auto r = key_of(t.tree.first_after(sp(k))); return r ? Keys{*r} : Keys{}; }; };
    auto prefix = [&](std::string p, std::size_t limit = 1000) { return [&t, p, limit] { return take(t.tree.prefix_range(sp(p)), limit); }; };
    auto range = [&](KeyBound lo, KeyBound hi, bool backward) {
      return [&t, lo, hi, backward] { return take(t.tree.range(lo, hi), 1000, backward); };
    };
    const Case cases[] = {
        {"get_lt below the smallest key", lt(""), {}},
        {"get_lt of the smallest key", lt("a"), {}},
        {"get_lt between keys", lt(h("61 FF 00")), {h("61 FF")}},
        {"get_lt of a stored key", lt("b"), {h("61 FF 01")}},
        {"get_lt above the largest key", lt(h("FF FF FF")), {h("FF FF 00")}},
        {"first_after a stored key", gt("a"), {h("61 FF")}},
        {"first_after the largest key", gt(h("FF FF 00")), {}},
        {"first_after above the largest key", gt(h("FF FF 01")), {}},
        {"prefix 61 FF stops at 62", prefix(h("61 FF")), {h("61 FF"), h("61 FF 01")}},
        {"prefix FF FF runs to the end", prefix(h("FF FF")), {h("FF FF"), h("FF FF 00")}},
        {"prefix of one leaf's keys", prefix("m15"), {"m150", "m151", "m152", "m153", "m154", "m155", "m156", "m157", "m158", "m159"}},
        {"prefix without keys", prefix("zz"), {}},
        {"empty prefix is everything", prefix(""), all},
        {"scan limit", prefix("", 3), {"a", h("61 FF"), h("61 FF 01")}},
        {"included and excluded of one key", range(KeyBound::included(sp("a")), KeyBound::excluded(sp("a")), false), {}},
        {"included twice, forward", range(KeyBound::included(sp("b")), KeyBound::included(sp("b")), false), {"b"}},
        {"included twice, backward", range(KeyBound::included(sp("b")), KeyBound::included(sp("b")), true), {"b"}},
        {"crossed bounds", range(KeyBound::included(sp("c")), KeyBound::included(sp("b")), false), {}},
        {"backward between leaves",
         range(KeyBound::excluded(sp("m105")), KeyBound::included(sp("m111")), true),
         {"m111", "m110", "m109", "m108", "m107", "m106"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.run(), c.want);
    }

    // Alternating ends meet in the middle: every key once.
    RangeIter it = t.tree.range(KeyBound::unbounded(), KeyBound::unbounded());
    Keys front, back;
    for (bool forward = true;; forward = !forward) {
      auto k = key_of(forward ? it.next() : it.next_back());
      if (!k) break;
      (forward ? front : back).push_back(*k);
    }
    front.insert(front.end(), back.rbegin(), back.rend());
    EXPECT_EQ(front, all);
  }
}

// Leaves that begin at "", at "aa" FF FF FF FF 05 and at "ab": the predecessor seek from
// "ab" ("aa" FF FF FF FF) lands in the first leaf, which ends below the bound; the step
// must go on to the middle leaf instead of seeking from "ab" again.
TEST(RangeIterTest, BackwardStepsMoveRightThroughALeafThatEndsBelowTheBound) {
  const std::string mid = h("61 61 FF FF FF FF 05");
  for (bool middle_empty : {false, true}) {
    SCOPED_TRACE(middle_empty);
    Keys middle = middle_empty ? Keys{} : Keys{mid, mid + "\x10"};
    TestTree t = testing::tree_of_leaves({{"", {"a"}}, {mid, middle}, {"ab", {"ab", "b"}}});
    EXPECT_EQ(key_of(t.tree.get_lt(sp("ab"))), middle_empty ? "a" : mid + "\x10");
    EXPECT_EQ(key_of(t.tree.get_lt(sp("b"))), "ab");
    Keys want = {"b", "ab"};
    want.insert(want.end(), middle.rbegin(), middle.rend());
    want.push_back("a");
    EXPECT_EQ(take(t.tree.prefix_range(sp("")), 100, true), want);
    EXPECT_EQ(take(t.tree.range(KeyBound::included(sp("")), KeyBound::excluded(sp("ab"))), 100, true),
              Keys(want.begin() + 2, want.end()));
  }
}

// get_lt and first_after read the leaves in place rather than copying them: across a run
// of empty leaves (reached through `next`, some read ahead) they still find the nearest key,
// and the pair they return owns its bytes once the tree has moved on.
TEST(RangeIterTest, SingleStepsCrossRunsOfEmptyLeaves) {
  const std::string pad(30, 'p');  // values past the inline size, so they live in blocks
  TestTree t = testing::tree_of_leaves({{"", {"a" + pad}},
                                        {"b", {}},
                                        {"c", {}},
                                        {"d", {}},
                                        {"e", {}},
                                        {"f", {"f" + pad, "g" + pad}}});
  auto pair_at = [](const Result<std::optional<KeyValue>>& r) {
    EXPECT_TRUE(r.ok());
    std::optional<std::pair<std::string, std::string>> out;
    if (r.ok() && r.value()) out.emplace(r.value()->first.to_string(), r.value()->second.to_string());
    return out;
  };
  using Pair = std::pair<std::string, std::string>;
  auto after_a = t.tree.first_after(sp("a" + pad));
  auto below_f = t.tree.get_lt(sp("f" + pad));
  EXPECT_EQ(pair_at(t.tree.first_after(sp("b"))), (Pair{"f" + pad, "v:f" + pad}));
  EXPECT_EQ(pair_at(t.tree.get_lt(sp("z"))), (Pair{"g" + pad, "v:g" + pad}));
  EXPECT_EQ(key_of(t.tree.first_after(sp("g" + pad))), std::nullopt);
  EXPECT_EQ(key_of(t.tree.get_lt(sp("a" + pad))), std::nullopt);
  // Both answers outlive the versions they were read from.
  for (const std::string& k : {"a" + pad, "f" + pad, "g" + pad}) ASSERT_TRUE(t.tree.remove(sp(k)).ok());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(t.tree.insert(sp("k" + std::to_string(i)), sp(pad)).ok());
  EXPECT_EQ(pair_at(after_a), (Pair{"f" + pad, "v:f" + pad}));
  EXPECT_EQ(pair_at(below_f), (Pair{"a" + pad, "v:a" + pad}));
}

TEST(RangeIterTest, BackwardStepsReachKeysAboveTheLongestSeekKey) {
  const std::string top(1'048'576, '\xFF');
  const std::string above = top + std::string(1, '\0');
  TestTree t = testing::tree_of_leaves({{"", {"m"}}, {above, {above + "x"}}});
  EXPECT_EQ(take(t.tree.prefix_range(sp("")), 10, true), (Keys{above + "x", "m"}));
  EXPECT_EQ(key_of(t.tree.get_lt(sp(above + "y"))), above + "x");
  EXPECT_EQ(key_of(t.tree.get_lt(sp(above))), "m");
}

// Between steps the neighbourhood of the cached leaf, or leaves a few ahead of it (which a
// forward scan may already have copied), is split, merged away or rewritten. A step may
// still answer from its copies (a scan is no snapshot), but it never goes back, never
// skips a key that stayed put, and never invents one.
TEST(RangeIterTest, StepsSurviveSplitsAndMergesBetweenThem) {
  for (testing::Backend backend : testing::kBackends) {
    SCOPED_TRACE(testing::backend_name(backend));
    TestTree t = testing::make_tree(backend);
    std::set<std::string> anchors, ever;
    char key[16];
    for (int i = 0; i < 400; i += 5) {
      std::snprintf(key, sizeof key, "s%04d", i);
      ASSERT_TRUE(t.tree.insert(sp(key), sp("anchor")).ok());
      anchors.insert(key);
    }
    ever = anchors;
    std::mt19937_64 rng(5);
    for (auto [forward, distance] : {std::pair{true, 0}, {false, 0}, {true, 40}, {false, 40}}) {
      SCOPED_TRACE(::testing::Message() << "forward " << forward << " distance " << distance);
      RangeIter it = t.tree.range(KeyBound::unbounded(), KeyBound::unbounded());
      std::optional<std::string> last;
      std::size_t anchors_seen = 0;
      for (;;) {
        auto step = forward ? it.next() : it.next_back();
        auto got = key_of(step);
        if (!got) break;
        ASSERT_TRUE(ever.count(*got)) << *got;
        ASSERT_EQ(step.value()->second.to_string(), anchors.count(*got) ? "anchor" : "w") << *got;
        if (last) {
          ASSERT_TRUE(forward ? *last < *got : *got < *last) << *last << " then " << *got;
        }
        anchors_seen += anchors.count(*got);
        last = got;
        // A burst of inserts (splits) or removes (merges) of the keys between the anchors.
        const int base = std::stoi(got->substr(1)) + (forward ? distance : -distance);
        const bool grow = rng() % 2;
        for (int d = -20; d <= 20; ++d) {
          if ((base + d) % 5 == 0 || base + d < 0 || base + d >= 400) continue;
          std::snprintf(key, sizeof key, "s%04d", base + d);
          if (grow) {
            ASSERT_TRUE(t.tree.insert(sp(key), sp("w")).ok());
            ever.insert(key);
          } else {
            ASSERT_TRUE(t.tree.remove(sp(key)).ok());
          }
        }
      }
      EXPECT_EQ(anchors_seen, anchors.size());
    }
  }
}

// What a scan promises while writers change the tree under it (see RangeIter): pairs in
// strictly ascending or descending key order, every key present in the range for the whole
// scan exactly once, and only pairs that were written. Writers insert and remove keys
// between the stable ones, splitting and merging the leaves that forward scans copy ahead.
TEST(RangeIterConcurrency, ScansReturnEveryKeyPresentThroughoutOnce) {
  for (testing::Backend backend : testing::kBackends) {
    SCOPED_TRACE(testing::backend_name(backend));
    TestTree t = testing::make_tree(backend);
    constexpr int kStable = 400;
    constexpr int kWriters = 4;
    constexpr int kWriterOps = 2000;
    auto stable_key = [](int i) {
      char k[16];
      std::snprintf(k, sizeof k, "k%05d", i * 10);
      return std::string(k);
    };
    for (int i = 0; i < kStable; ++i) ASSERT_TRUE(t.tree.insert(sp(stable_key(i)), sp("stable")).ok());
    std::atomic<int> writers_left{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937_64 rng(w);
        for (int op = 0; op < kWriterOps; ++op) {
          // Runs of keys after a stable one, so that leaves split and merge.
          const std::string k = stable_key(static_cast<int>(rng() % kStable)) + "." + std::to_string(w) + "." +
                                std::to_string(rng() % 16);
          auto done = rng() % 3 == 0 ? t.tree.remove(sp(k)) : t.tree.insert(sp(k), sp("v:" + k));
          EXPECT_TRUE(done.ok()) << done.error().debug();
        }
        --writers_left;
      });
    }
    for (int s = 0; s < 4; ++s) {
      threads.emplace_back([&, s] {
        std::mt19937_64 rng(100 + s);
        int scans = 0;
        while (writers_left.load() > 0 || scans < 2) {
          ++scans;
          // Bounded or not, in either direction.
          const int a = static_cast<int>(rng() % kStable), b = static_cast<int>(rng() % kStable);
          const int lo = std::min(a, b), hi = std::max(a, b);
          const bool bounded = scans % 2 == 0;
          const bool forward = s % 2 == 0;
          RangeIter it = bounded ? t.tree.range(KeyBound::included(sp(stable_key(lo))), KeyBound::excluded(sp(stable_key(hi))))
                                 : t.tree.range(KeyBound::unbounded(), KeyBound::unbounded());
          const int first = bounded ? lo : 0, end = bounded ? hi : kStable;
          std::optional<std::string> last;
          int stable_seen = 0;
          for (;;) {
            auto r = forward ? it.next() : it.next_back();
            ASSERT_TRUE(r.ok()) << r.error().debug();
            if (!r.value()) break;
            const std::string k = r.value()->first.to_string();
            const std::string v = r.value()->second.to_string();
            if (last) {
              ASSERT_TRUE(forward ? *last < k : k < *last) << *last << " then " << k;
            }
            if (v == "stable") {
              // The stable keys in the range, met in their order: exactly the next one.
              const int i = forward ? first + stable_seen : end - 1 - stable_seen;
              ASSERT_EQ(k, stable_key(i));
              ++stable_seen;
            } else {
              ASSERT_EQ(v, "v:" + k);
            }
            last = k;
          }
          ASSERT_EQ(stable_seen, end - first);
        }
      });
    }
    for (auto& th : threads) th.join();
    testing::walk_levels(t);
  }
}

}  // namespace
}  // namespace vorl
