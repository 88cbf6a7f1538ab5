// The segment accountant's page id set against std::set: seeded random inserts and erases
// over a small id range (long probe runs, wrap-around at the table's end, deletions that
// shift neighbours back, tables made larger ahead of need), with 0 and the largest id among
// them.
#include "pagecache/pid_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace vorl {
namespace {

TEST(PidSet, MatchesAnOrderedSetThroughRandomInsertsAndErases) {
  for (std::uint64_t range : {8ull, 100ull, 5000ull}) {
    SCOPED_TRACE(range);
    std::mt19937_64 rng(range);
    PidSet set;
    std::set<PageId> model;
    auto pick = [&]() -> PageId {
      const std::uint64_t r = rng() % (range + 2);
      return r == range ? ~PageId{0} : r == range + 1 ? PageId{0} : r;
    };
    for (int i = 0; i < 20000; ++i) {
      const PageId pid = pick();
      if (rng() % 3 == 0) {
        ASSERT_EQ(set.erase(pid), model.erase(pid) == 1) << i;
      } else {
        ASSERT_EQ(set.insert(pid), model.insert(pid).second) << i;
      }
      ASSERT_EQ(set.size(), model.size());
      const PageId probe = pick();
      ASSERT_EQ(set.contains(probe), model.count(probe) == 1) << i;
      if (i % 1000 == 999) {
        ASSERT_EQ(set.to_set(), model);
        ASSERT_EQ(set.to_sorted(), std::vector<PageId>(model.begin(), model.end()));
      }
      // Making room moves every member into a larger table (or changes nothing).
      if (i % 5000 == 2500) set.reserve(set.size() + rng() % 3000);
    }
    ASSERT_EQ(set.to_set(), model);
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.contains(model.empty() ? 0 : *model.begin()));
    EXPECT_TRUE(set.insert(3));
    EXPECT_EQ(set.to_set(), (std::set<PageId>{3}));
  }
}

}  // namespace
}  // namespace vorl
