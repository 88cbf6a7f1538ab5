#pragma once
// A map model of a leaf's keys and values, for tests that change or rebuild a leaf and
// must find exactly the model's entries in order.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "base/node.h"

namespace vorl::testing {

// Up to `max` bytes from a four-letter alphabet, so that random keys often collide.
inline std::string random_text(std::mt19937& rng, std::size_t max) {
  std::string out(std::uniform_int_distribution<std::size_t>(0, max)(rng), ' ');
  for (char& c : out) c = static_cast<char>('a' + rng() % 4);
  return out;
}

inline std::string_view text_of(ByteSpan bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

inline void expect_leaf_is(const Leaf& leaf, const std::map<std::string, std::string>& model) {
  ASSERT_EQ(leaf.size(), model.size());
  std::size_t i = 0;
  for (const auto& [k, v] : model) {
    EXPECT_EQ(text_of(leaf.key(i)), k) << i;
    EXPECT_EQ(text_of(leaf.value(i)), v) << i;
    EXPECT_EQ(leaf.key_shared(i).as_string_view(), k) << i;
    EXPECT_EQ(leaf.value_shared(i).as_string_view(), v) << i;
    ++i;
  }
}

inline void expect_leaf_is(const Node& node, const std::map<std::string, std::string>& model) {
  expect_leaf_is(node.leaf(), model);
}

}  // namespace vorl::testing
