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

inline void expect_leaf_is(const Node& node, const std::map<std::string, std::string>& model) {
  ASSERT_EQ(node.len(), model.size());
  std::size_t i = 0;
  for (const auto& [k, v] : model) {
    EXPECT_EQ(node.leaf().keys[i].as_string_view(), k) << i;
    EXPECT_EQ(node.leaf().values[i].as_string_view(), v) << i;
    ++i;
  }
}

}  // namespace vorl::testing
