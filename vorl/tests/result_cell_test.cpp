/*
 * Checks a one-shot hand-off between a filler, which may deliver one result, and a cell, which can
 * be waited on or given a waker. The tests let go of the two sides in different orders: a filled
 * pair yields its value, while a filler destroyed unfilled yields an empty optional. Filling and
 * waiting are called on rvalues, so each call uses up its side. The last two tests put the sides
 * on different threads.
 */
#include "base/result_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorl/result.h"

namespace vorl {
namespace {

TEST(ResultCell, FillBeforeWaitGivesTheResultAtOnce) {
  auto [filler, cell] = result_cell_pair<std::string>();
  std::move(filler).fill("done");
  EXPECT_TRUE(cell.is_filled());
  EXPECT_EQ(std::move(cell).wait(), std::optional<std::string>("done"));
}

TEST(ResultCell, FillerDroppedUnfilledGivesNoResult) {
  auto [filler, cell] = result_cell_pair<Result<void>>();
  { auto gone = std::move(filler); }
  // Dropping the filler settles the cell too, so is_filled() being true does not promise a value.
  EXPECT_TRUE(cell.is_filled());
  EXPECT_FALSE(std::move(cell).wait().has_value());
}

TEST(ResultCell, ErrorResultsTravelThrough) {
  auto [filler, cell] = result_cell_pair<Result<void>>();
  std::move(filler).fill(DbError::unsupported("no"));
  auto got = std::move(cell).wait();
  // Two layers: the optional tells whether anything was delivered, the Result inside whether that
  // was a success. A delivered error still counts as a delivery.
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().display(), "Unsupported: no");
}

TEST(ResultCell, FillAfterTheCellWasReleasedFreesTheStateWithTheFiller) {
  auto payload = std::make_shared<int>(7);
  // Watches without owning. The payload is moved into fill(), so the test keeps no reference that
  // would hold it alive.
  std::weak_ptr<int> watch = payload;
  auto [filler, cell] = result_cell_pair<std::shared_ptr<int>>();
  { auto gone = std::move(cell); }
  std::move(filler).fill(std::move(payload));
  // Both sides are gone, so the stored result went with the state.
  EXPECT_TRUE(watch.expired());
}

TEST(ResultCell, WakerRunsOnceOnFillOrAbandonAndAtOnceWhenLate) {
  struct Case {
    const char* name;
    bool fill;
    bool waker_after;
  };
  const Case cases[] = {
      {"fill", true, false},
      {"abandon", false, false},
      {"fill, waker installed late", true, true},
      {"abandon, waker installed late", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int wakes = 0;
    auto [filler, cell] = result_cell_pair<Done>();
    if (!c.waker_after) cell.set_waker([&] { ++wakes; });
    if (c.fill) {
      std::move(filler).fill(Done{});
    } else {
      // Destroyed at the end of this block, so the abandonment comes before a late waker is
      // installed.
      auto gone = std::move(filler);
    }
    if (c.waker_after) cell.set_waker([&] { ++wakes; });
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(std::move(cell).wait().has_value(), c.fill);
    // Waiting on a settled cell must not run the waker again.
    EXPECT_EQ(wakes, 1);
  }
}

TEST(ResultCell, MoveAssigningOverAnUnfilledFillerAbandonsIt) {
  auto [first, first_cell] = result_cell_pair<int>();
  auto [second, second_cell] = result_cell_pair<int>();
  // The assignment abandons the first pair and takes over the second, so the later fill(2) reaches
  // second_cell.
  first = std::move(second);
  EXPECT_TRUE(first_cell.is_filled());
  EXPECT_FALSE(std::move(first_cell).wait().has_value());
  std::move(first).fill(2);
  EXPECT_EQ(std::move(second_cell).wait(), std::optional<int>(2));
}

TEST(ResultCellConcurrency, DroppedFillerWakesABlockedWaiter) {
  auto [filler, cell] = result_cell_pair<Result<void>>();
  std::atomic<bool> waiting{false};
  // Starts out holding a value, so the final check passes only if the waiter stored an empty
  // result.
  std::optional<Result<void>> got = Result<void>();
  std::thread waiter([&, cell = std::move(cell)]() mutable {
    // Raised just before the wait, so the drop may come before or after the thread blocks. Both
    // must end the wait.
    waiting.store(true);
    got = std::move(cell).wait();
  });
  while (!waiting.load()) std::this_thread::yield();
  std::thread dropper([filler = std::move(filler)]() mutable { auto gone = std::move(filler); });
  dropper.join();
  waiter.join();
  EXPECT_FALSE(got.has_value());
}

// Many pairs handed between threads, each filled or abandoned by one thread and waited on
// by another, with either side let go first.
TEST(ResultCellConcurrency, EveryWaiterSeesItsOwnResultOrNone) {
  constexpr int kPairs = 2000;
  std::vector<ResultCellFiller<int>> fillers;
  std::vector<ResultCell<int>> cells;
  for (int i = 0; i < kPairs; ++i) {
    auto [f, c] = result_cell_pair<int>();
    fillers.push_back(std::move(f));
    cells.push_back(std::move(c));
  }
  std::vector<std::optional<int>> got(kPairs);
  std::thread waiter([&] {
    for (int i = 0; i < kPairs; ++i) {
      // The moduli 7 and 3 share no factor, so all four pairings occur: 1 is filled and waited on,
      // 6 abandoned and waited on, 10 filled and released, 3 abandoned and released.
      if (i % 7 == 3) {
        auto gone = std::move(cells[i]);  // released unwaited
      } else {
        got[i] = std::move(cells[i]).wait();
      }
    }
  });
  std::thread filler([&] {
    for (int i = kPairs - 1; i >= 0; --i) {
      if (i % 3 == 0) {
        auto gone = std::move(fillers[i]);
      } else {
        std::move(fillers[i]).fill(i);
      }
    }
  });
  filler.join();
  waiter.join();
  for (int i = 0; i < kPairs; ++i) {
    if (i % 7 == 3) continue;
    if (i % 3 == 0) {
      EXPECT_FALSE(got[i].has_value()) << i;
    } else {
      EXPECT_EQ(got[i], std::optional<int>(i));
    }
  }
}

}  // namespace
}  // namespace vorl
