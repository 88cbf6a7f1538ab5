/*
 * Checks leaf operations against a plain list of pairs, then which bytes leaves share and when two
 * leaves are equal. Seeded random pairs are built into a leaf, the same change is made to the leaf
 * and to the list, and expect_pairs compares the two position by position. Changes return a new
 * leaf, so the starting leaf serves the whole round and must still match its pairs at the end. Use
 * counts and data pointers show who holds the storage.
 */
#include "base/leaf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "leaf_model.h"

namespace vorl {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

SharedBytes sb(std::string_view s) { return SharedBytes(s); }

ByteSpan span_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Leaf leaf_of(const Pairs& pairs) {
  std::vector<SharedBytes> keys;
  std::vector<SharedBytes> values;
  for (const auto& [k, v] : pairs) {
    keys.push_back(sb(k));
    values.push_back(sb(v));
  }
  return Leaf(keys, values);
}

// The size check comes first because the loop indexes the leaf by the list's positions. A failed
// ASSERT leaves only this helper, so callers use ASSERT_NO_FATAL_FAILURE to stop the test as well.
void expect_pairs(const Leaf& leaf, const Pairs& pairs) {
  ASSERT_EQ(leaf.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(testing::text_of(leaf.key(i)), pairs[i].first) << i;
    EXPECT_EQ(testing::text_of(leaf.value(i)), pairs[i].second) << i;
    EXPECT_EQ(leaf.key_shared(i).as_string_view(), pairs[i].first) << i;
    EXPECT_EQ(leaf.value_shared(i).as_string_view(), pairs[i].second) << i;
  }
}

// Lengths around the forms: empty, inline, the first heap length, and around the longest
// string that still goes into the block.
constexpr std::size_t kLengths[] = {0, 1, 7, 16, 22, 23, 100, kMaxPackedLen, kMaxPackedLen + 1, 2000};

std::string random_string(std::mt19937& rng) {
  std::string s(kLengths[rng() % std::size(kLengths)], ' ');
  for (char& c : s) c = static_cast<char>('a' + rng() % 3);
  return s;
}

// Returns n pairs with distinct keys in ascending order, as a search of the leaf needs. Duplicates
// are drawn again; they are common, since length 0 offers one string and length 1 only three.
Pairs random_pairs(std::mt19937& rng, std::size_t n) {
  std::vector<std::string> keys;
  while (keys.size() < n) {
    std::string k = random_string(rng);
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  }
  std::sort(keys.begin(), keys.end());
  Pairs out;
  for (auto& k : keys) out.emplace_back(std::move(k), random_string(rng));
  return out;
}

// The stored key moved from one prefix to another, as split and merge do.
std::string rewritten(const std::string& leading, const std::string& key, std::size_t drop) {
  // With leading "pp", key "abc" and drop 3 the whole is "ppabc" and the result "bc"; a drop of 5
  // or more gives an empty key.
  const std::string whole = leading + key;
  return drop >= whole.size() ? std::string() : whole.substr(drop);
}

// Every change of a leaf (strings of every form, leaves of every size) against the same
// change of a list of pairs.
TEST(Leaf, ChangesMatchAListModel) {
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const Pairs pairs = random_pairs(rng, rng() % 20);
    const Leaf leaf = leaf_of(pairs);
    ASSERT_NO_FATAL_FAILURE(expect_pairs(leaf, pairs));

    // Insert a key that is not there yet, where the search says it goes.
    std::string key = random_string(rng) + "q";
    // Random strings hold only a, b and c, so the final q makes this key absent from the pairs.
    const Leaf::Search at = leaf.search(span_of(key));
    ASSERT_EQ(at.found, std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; }));
    if (!at.found) {
      Pairs inserted = pairs;
      const std::string value = random_string(rng);
      inserted.insert(inserted.begin() + static_cast<long>(at.pos), {key, value});
      ASSERT_NO_FATAL_FAILURE(expect_pairs(leaf.with_inserted(at.pos, sb(key), sb(value)), inserted));
      // The list was changed at the same position as the leaf, so a wrong position would pass the
      // comparison above; the order check exposes it.
      ASSERT_TRUE(std::is_sorted(inserted.begin(), inserted.end()));
    }
    // An empty list has no index to pick, and rng() % 0 would be undefined.
    if (pairs.empty()) continue;

    const std::size_t i = rng() % pairs.size();
    EXPECT_EQ(leaf.search(span_of(pairs[i].first)).pos, i);
    EXPECT_TRUE(leaf.search(span_of(pairs[i].first)).found);
    Pairs replaced = pairs;
    replaced[i].second = random_string(rng);
    ASSERT_NO_FATAL_FAILURE(expect_pairs(leaf.with_value(i, sb(replaced[i].second)), replaced));

    Pairs removed = pairs;
    removed.erase(removed.begin() + static_cast<long>(i));
    ASSERT_NO_FATAL_FAILURE(expect_pairs(leaf.without(i), removed));

    // Picks a half-open range that may be empty: with 5 pairs, from lies in 0 to 5, and a from of
    // 5 leaves 5 as the only end.
    const std::size_t from = rng() % (pairs.size() + 1);
    const std::size_t to = from + rng() % (pairs.size() - from + 1);
    const std::string leading = rng() % 2 == 0 ? std::string() : std::string(rng() % 5, 'p');
    // Dropping up to 6 bytes can empty keys or make them equal, as "a" and "b" become at drop 1,
    // so the results below are compared by position and not checked for order.
    const std::size_t drop = rng() % 2 == 0 ? 0 : rng() % 7;
    Pairs ranged;
    for (std::size_t j = from; j < to; ++j)
      ranged.emplace_back(rewritten(leading, pairs[j].first, drop), pairs[j].second);
    ASSERT_NO_FATAL_FAILURE(expect_pairs(leaf.range(from, to, span_of(leading), drop), ranged));

    const Pairs right = random_pairs(rng, rng() % 6);
    Pairs joined;
    for (const auto& [k, v] : pairs) joined.emplace_back(rewritten(leading, k, drop), v);
    for (const auto& [k, v] : right) joined.emplace_back(k, v);
    ASSERT_NO_FATAL_FAILURE(expect_pairs(Leaf::concat(leaf, span_of(leading), drop, leaf_of(right), {}, 0), joined));

    // The leaf a change started from is as it was.
    ASSERT_NO_FATAL_FAILURE(expect_pairs(leaf, pairs));
  }
}

// Strings handed out share the leaf's one block (or the long string itself) and keep their
// bytes after the leaf and its copies are gone.
TEST(Leaf, HandedOutStringsShareTheBlockAndOutliveIt) {
  const std::string big(kMaxPackedLen + 1, 'b');
  SharedBytes big_value = sb(big);
  std::vector<SharedBytes> held;
  {
    Leaf leaf(std::vector<SharedBytes>{sb("a"), sb(std::string(30, 'k'))},
              std::vector<SharedBytes>{sb(std::string(40, 'v')), big_value});
    const Leaf copy = leaf;
    held.push_back(leaf.value_shared(0));
    held.push_back(leaf.key_shared(1));
    held.push_back(copy.value_shared(1));
    held.push_back(leaf.key_shared(0));
    // The leaf, its copy and two slices hold the block.
    EXPECT_EQ(held[0].use_count(), 4u);
    EXPECT_EQ(held[0].data(), held[1].data() + 30) << "values follow the keys in the block";
    EXPECT_EQ(held[2].data(), big_value.data()) << "a long value is shared, not copied";
    EXPECT_TRUE(held[3].is_inline());
    // The new leaf does not hold the old block, which is left to copy, held[0] and held[1], and to
    // the last two once the scope ends.
    leaf = leaf.without(0);
    EXPECT_EQ(held[0].use_count(), 3u);
  }
  EXPECT_EQ(held[0].use_count(), 2u);
  EXPECT_EQ(held[0].as_string_view(), std::string(40, 'v'));
  EXPECT_EQ(held[1].as_string_view(), std::string(30, 'k'));
  EXPECT_EQ(held[2].as_string_view(), big);
  EXPECT_EQ(big_value.use_count(), 2u);
}

TEST(Leaf, EqualityAndFormsOfConstruction) {
  const std::vector<SharedBytes> keys{sb("a"), sb(std::string(600, 'b')), sb("c")};
  const std::vector<SharedBytes> values{sb(""), sb("v"), sb(std::string(700, 'w'))};
  const Leaf direct(keys, values);
  std::vector<ByteSpan> key_views;
  std::vector<ByteSpan> value_views;
  for (const SharedBytes& k : keys) key_views.push_back(k.bytes());
  for (const SharedBytes& v : values) value_views.push_back(v.bytes());
  const Leaf viewed = Leaf::from_views(key_views, value_views);
  EXPECT_EQ(direct, viewed);
  EXPECT_NE(viewed.value(2).data(), values[2].data()) << "a leaf from views owns its bytes";
  // Inserts c, then a before it, then the long key between them at 1, so equality must not depend
  // on the order of building.
  const Leaf built = Leaf()
                         .with_inserted(0, keys[2], values[2])
                         .with_inserted(0, keys[0], values[0])
                         .with_inserted(1, keys[1], values[1]);
  EXPECT_EQ(built, direct);
  EXPECT_NE(built.with_value(0, sb("x")), direct);
  EXPECT_NE(built.without(2), direct);
  EXPECT_EQ(Leaf(), Leaf({}, {}));
  // Entries shift down after each removal, so index 0 names the next one each time.
  EXPECT_EQ(direct.without(0).without(0).without(0), Leaf());
  EXPECT_TRUE(Leaf().empty());
  EXPECT_EQ(Leaf().search(span_of("a")).pos, 0u);
}

}  // namespace
}  // namespace vorl
