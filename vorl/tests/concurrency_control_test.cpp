/*
 * Exercises a gate that many readers can share and a writer holds alone. read() and write() return
 * guards that keep the gate until destroyed, so the scopes in each test decide who holds it, and
 * active() shows the holders. The threaded tests put flags around the guarded regions and fail if
 * a reader and a writer ever overlap.
 */
#include "base/concurrency_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorl {
namespace {

TEST(ConcurrencyControl, CounterCountsHoldersAndReturnsToZero) {
  ConcurrencyControl cc;
  EXPECT_EQ(cc.active(), 0u);
  {
    auto a = cc.read();
    EXPECT_EQ(cc.active(), 1u);
    {
      auto b = cc.read();
      EXPECT_EQ(cc.active(), 2u);
    }
    auto moved = std::move(a);  // the moved-from guard releases nothing
    EXPECT_EQ(cc.active(), 1u);
  }
  EXPECT_EQ(cc.active(), 0u);
}

TEST(ConcurrencyControlConcurrency, ReadersWaitForAWriterThroughTheLock) {
  ConcurrencyControl cc;
  std::atomic<bool> writer_done{false};
  std::atomic<int> readers_in{0};
  std::vector<std::thread> readers;
  {
    auto w = cc.write();
    // A writer shows in the same number as the readers, adding at least kWriterBit, hence a lower
    // bound here.
    EXPECT_GE(cc.active(), ConcurrencyControl::kWriterBit);
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back([&] {
        auto r = cc.read();
        EXPECT_TRUE(writer_done.load()) << "a reader got in while the writer held the gate";
        readers_in.fetch_add(1);
      });
    }
    // Give the readers time to block; they must not get in meanwhile.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    EXPECT_EQ(readers_in.load(), 0);
    // Set while w still holds the gate, so a reader that gets in after the release must see true.
    writer_done.store(true);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(readers_in.load(), 3);
  EXPECT_EQ(cc.active(), 0u);
}

TEST(ConcurrencyControlConcurrency, WriterWaitsForCounterReaders) {
  ConcurrencyControl cc;
  std::atomic<bool> reader_left{false};
  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    auto r = cc.read();
    reader_in.store(true);
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    // Set before r is destroyed at the end of the lambda; a writer that sees false overlapped this
    // reader.
    reader_left.store(true);
  });
  while (!reader_in.load()) std::this_thread::yield();
  {
    auto w = cc.write();
    EXPECT_TRUE(reader_left.load()) << "the writer got in while a reader held the gate";
  }
  reader.join();
  EXPECT_EQ(cc.active(), 0u);
}

TEST(ConcurrencyControlConcurrency, ManyReadersAndAWriterKeepTheCountExact) {
  ConcurrencyControl cc;
  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        auto r = cc.read();
        // inside is -1 only while the writer holds its guard, so a negative value seen here means
        // both were in.
        if (inside.load() < 0) violations.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      auto w = cc.write();
      inside.store(-1);
      std::this_thread::yield();
      inside.store(0);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(cc.active(), 0u);
}

}  // namespace
}  // namespace vorl
