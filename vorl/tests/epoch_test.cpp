#include "platform/epoch.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorl::epoch {
namespace {

constexpr std::uint64_t kAlive = 0xA11CE5A11CE5A11Cull;
constexpr std::uint64_t kDead = 0xDEADDEADDEADDEADull;

std::atomic<std::int64_t> g_live{0};

// An object whose use after destruction shows in its canary (and to the sanitizers).
struct Tracked {
  explicit Tracked(std::uint64_t v) : value(v) { g_live.fetch_add(1, std::memory_order_relaxed); }
  ~Tracked() {
    canary = kDead;
    g_live.fetch_sub(1, std::memory_order_relaxed);
  }
  std::uint64_t canary = kAlive;
  std::uint64_t value;
};

class Epoch : public ::testing::Test {
 protected:
  void SetUp() override {
    flush();
    g_live.store(0);
  }
  void TearDown() override {
    flush();
    EXPECT_EQ(g_live.load(), 0) << "everything deferred is freed by a flush with nothing pinned";
  }
};

TEST_F(Epoch, RunsAtOnceWhenNothingIsPinned) {
  int runs = 0;
  defer([&runs] { ++runs; });
  EXPECT_EQ(runs, 1);
  defer_delete(new Tracked(1));
  EXPECT_EQ(g_live.load(), 0);
}

TEST_F(Epoch, WaitsForTheOwnPinAndNestedPinsCount) {
  int runs = 0;
  {
    Guard outer = pin();
    {
      Guard inner = pin();
      defer([&runs] { ++runs; });
    }
    EXPECT_TRUE(is_pinned()) << "the outer guard still pins";
    for (int i = 0; i < 10; ++i) collect();
    flush();
    EXPECT_EQ(runs, 0);
    Guard moved = std::move(outer);  // the moved-from guard must not unpin
  }
  EXPECT_FALSE(is_pinned());
  flush();
  EXPECT_EQ(runs, 1);
}

TEST_F(Epoch, EveryCallableShapeRunsOnceAndIsDestroyed) {
  auto shared = std::make_shared<int>(0);
  std::string big(100, 'x');  // too large for inline storage: boxed
  int inline_runs = 0;
  {
    Guard guard = pin();
    defer([shared, big] { *shared += static_cast<int>(big.size()); });
    defer([&inline_runs] { ++inline_runs; });
    defer_delete(new Tracked(7));
  }
  EXPECT_EQ(shared.use_count(), 2) << "the boxed action is still pending";
  flush();
  EXPECT_EQ(*shared, 100);
  EXPECT_EQ(inline_runs, 1);
  EXPECT_EQ(shared.use_count(), 1) << "the boxed action's captures are destroyed after it ran";
}

TEST_F(Epoch, DeferredActionsMayDeferAndPin) {
  int inner_runs = 0;
  {
    Guard guard = pin();
    for (int i = 0; i < 200; ++i) {
      defer([&inner_runs] {
        Guard nested = pin();
        defer([&inner_runs] { ++inner_runs; });
      });
    }
  }
  flush();
  flush();  // the actions' own deferrals were made while pinned
  EXPECT_EQ(inner_runs, 200);
}

TEST_F(Epoch, GarbageStaysBoundedOnOneThread) {
  constexpr int kOps = 100'000;
  std::int64_t peak = 0;
  for (int i = 0; i < kOps; ++i) {
    Guard guard = pin();
    defer_delete(new Tracked(static_cast<std::uint64_t>(i)));
    peak = std::max(peak, g_live.load());
  }
  EXPECT_LT(peak, 1000) << "collection piggybacks on pin and unpin";
}

TEST(EpochDeathTest, PendingActionsRunAtProcessEnd) {
  EXPECT_EXIT(
      {
        {
          Guard guard = pin();
          defer([] { std::fputs("deferred action ran\n", stderr); });
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "deferred action ran");
}

TEST(EpochConcurrency, DeferWaitsForEveryThreadPinnedAtThatTime) {
  flush();
  std::atomic<int> stage{0};
  std::atomic<bool> ran{false};
  std::thread holder([&] {
    Guard guard = pin();
    stage.store(1);
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();

  defer([&ran] { ran.store(true); });
  // Churn on other threads must not let it through while the holder is pinned.
  std::thread churn([] {
    for (int i = 0; i < 2000; ++i) {
      Guard guard = pin();
      defer([] {});
    }
  });
  churn.join();
  for (int i = 0; i < 10; ++i) collect();
  flush();
  EXPECT_FALSE(ran.load()) << "ran while a thread pinned at deferral was still pinned";

  stage.store(2);
  holder.join();
  flush();
  EXPECT_TRUE(ran.load());
}

TEST(EpochConcurrency, ExitingThreadHandsOverItsGarbage) {
  flush();
  g_live.store(0);
  std::thread worker([] {
    Guard guard = pin();
    for (int i = 0; i < 10; ++i) defer_delete(new Tracked(static_cast<std::uint64_t>(i)));
  });
  worker.join();
  flush();
  EXPECT_EQ(g_live.load(), 0);
}

// An action deferred "soon" by a thread that then idles runs at another thread's next
// collection; one deferred plainly waits in the idle thread's bag.
TEST(EpochConcurrency, DeferredSoonRunsAtAnotherThreadsCollection) {
  for (bool soon : {true, false}) {
    SCOPED_TRACE(soon);
    flush();
    std::atomic<int> runs{0};
    std::barrier sync(2);
    std::thread idle([&] {
      {
        Guard guard = pin();
        if (soon) {
          defer_soon([&runs] { ++runs; });
        } else {
          defer([&runs] { ++runs; });
        }
      }
      sync.arrive_and_wait();  // deferred and unpinned
      sync.arrive_and_wait();  // the other thread has collected
    });
    sync.arrive_and_wait();
    collect();
    EXPECT_EQ(runs.load(), soon ? 1 : 0);
    sync.arrive_and_wait();
    idle.join();  // an exiting thread hands over what it still holds
    flush();
    EXPECT_EQ(runs.load(), 1);
  }
}

// Readers pin, load the shared pointer and check its canary while writers swap in new
// objects and retire the old ones. Nothing a pinned reader can see is freed (the canary
// and the sanitizers would show it), garbage is reclaimed while the load runs, and
// collection alone frees everything once the load is over.
//
// A thread that the scheduler preempts while pinned rightly holds reclamation back for
// as long as it sleeps, so a bound on the garbage while everyone runs would measure the
// scheduler. The load therefore runs in rounds: after each round of free-running swaps
// and reads, every thread unpins at a barrier, and each writer in turn swaps on alone for
// a while; by then the collections that its own pins and unpins piggyback must have freed
// what it retired before, whatever the scheduler did during the round.
TEST(EpochConcurrency, ReadersNeverSeeFreedObjectsAndGarbageStaysBounded) {
  flush();
  g_live.store(0);
  constexpr int kReaders = 3;
  constexpr int kWriters = 2;
  constexpr int kRounds = 10;
  constexpr int kReadsPerRound = 6'000;
  constexpr int kSwapsPerRound = 5'000;
  // Enough unpins and deferrals alone for several collections.
  constexpr int kSwapsAlone = 500;
  // Far below the kSwapsPerRound objects a writer retires in each round.
  constexpr std::int64_t kBoundAlone = 1000;

  std::atomic<Tracked*> slot{new Tracked(0)};
  std::atomic<std::uint64_t> next_value{1};
  std::atomic<int> bad_canaries{0};
  // Objects each writer retired that are not freed yet: a running thread frees the bags it
  // sealed itself.
  std::array<std::atomic<std::int64_t>, kWriters> pending_of{};
  std::array<std::int64_t, kWriters> worst_alone{};  // each written by its writer only
  std::barrier sync(kReaders + kWriters);

  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kReadsPerRound; ++i) {
          Guard guard = pin();
          Tracked* seen = slot.load(std::memory_order_acquire);
          // Hold the object a little, across further loads, while writers retire it.
          for (int k = 0; k < 3; ++k) {
            if (seen->canary != kAlive) bad_canaries.fetch_add(1);
            Tracked* again = slot.load(std::memory_order_acquire);
            if (again->canary != kAlive) bad_canaries.fetch_add(1);
          }
          if (seen->value >= next_value.load(std::memory_order_relaxed)) bad_canaries.fetch_add(1);
        }
        // The end of the round, then the end of each writer's turn alone.
        for (int turn = 0; turn <= kWriters; ++turn) sync.arrive_and_wait();
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      auto swap_once = [&] {
        auto* fresh = new Tracked(next_value.fetch_add(1, std::memory_order_relaxed));
        Guard guard = pin();
        Tracked* old = slot.exchange(fresh, std::memory_order_acq_rel);
        std::atomic<std::int64_t>& pending = pending_of[w];
        pending.fetch_add(1, std::memory_order_relaxed);
        defer([old, &pending] {
          delete old;
          pending.fetch_sub(1, std::memory_order_relaxed);
        });
      };
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kSwapsPerRound; ++i) swap_once();
        sync.arrive_and_wait();
        for (int turn = 0; turn < kWriters; ++turn) {
          if (turn == w) {
            for (int i = 0; i < kSwapsAlone; ++i) swap_once();
            worst_alone[w] = std::max(worst_alone[w], pending_of[w].load(std::memory_order_relaxed));
          }
          sync.arrive_and_wait();
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(bad_canaries.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_LT(worst_alone[w], kBoundAlone)
        << "writer " << w << ": retired objects not yet freed after swapping alone, of " << kSwapsPerRound + kSwapsAlone
        << " retired per round";
  }
  // The writers have exited and handed their bags over: two advances make them all safe.
  for (int i = 0; i < 3; ++i) collect();
  EXPECT_EQ(g_live.load(), 1) << "only the object still in the slot is alive";
  delete slot.load();
  flush();
  EXPECT_EQ(g_live.load(), 0);
}

}  // namespace
}  // namespace vorl::epoch
