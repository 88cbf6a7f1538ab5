// Reservations: concurrent claims, a write job that dies of a fatal failure, and broken
// invariants met in the destructors of a reservation and of the log.
#include "pagecache/reservation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <random>
#include <thread>

#include "base/threadpool.h"
#include "log_capture.h"
#include "log_test_support.h"
#include "testing/fault_fs.h"

namespace vorl {
namespace {

constexpr std::uint64_t S = 4096;

class ReservationTest : public testing::FreshLog {
 protected:
  void SetUp() override { open(S); }
};

class ReservationConcurrency : public ReservationTest {};

TEST_F(ReservationConcurrency, SimultaneousClaimsGetAdjacentDisjointSlots) {
  constexpr int kThreads = 8;
  std::barrier holding(kThreads + 1), release(kThreads + 1);
  std::vector<std::pair<Lsn, std::size_t>> slots(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      testing::RawBody body(testing::body_for(t, 10 + 7 * t));
      epoch::Guard pinned = epoch::pin();
      auto r = log_->reserve_message(MessageKind::InlineNode, 2 + t, body, false);
      ASSERT_TRUE(r.ok());
      slots[t] = {r->lsn(), r->len()};
      holding.arrive_and_wait();
      release.arrive_and_wait();
      const std::size_t len = r->len();
      auto done = r->complete();
      ASSERT_TRUE(done.ok());
      testing::account(*log_, 2 + t, done->first, done->second, len);
    });
  }
  holding.arrive_and_wait();
  EXPECT_EQ(header_word::writers(log_->iobufs()->current()->header.load()), static_cast<std::uint64_t>(kThreads));
  release.arrive_and_wait();
  for (auto& th : threads) th.join();
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots[0].first, static_cast<Lsn>(SEG_HEADER_LEN));
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(slots[t].first, slots[t - 1].first + static_cast<Lsn>(slots[t - 1].second));
  ASSERT_TRUE(log_->flush().ok());
  auto recovered = testing::recover(config_, fs_);
  ASSERT_TRUE(recovered.ok());
  EXPECT_EQ(recovered->items.size(), static_cast<std::size_t>(kThreads));
}

// Writers that flush after their own messages while others fill, seal and roll buffers
// under them (and wait for successors): each flush covers every message finished before
// it, and everything reads back once.
TEST_F(ReservationConcurrency, AFlushCoversEveryMessageFinishedBeforeItWhileBuffersRoll) {
  constexpr int kThreads = 6;
  constexpr int kMessages = 300;
  std::vector<std::vector<Lsn>> lsns(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < kMessages; ++i) {
        const std::size_t len = rng() % 300 + 1;
        auto done = testing::write_raw(*log_, 2 + t, testing::body_for(t * kMessages + i, len));
        ASSERT_TRUE(done.ok());
        lsns[t].push_back(done->first);
        if (i % 8 == 7) {
          const Lsn last = done->first + static_cast<Lsn>(len);  // within its message
          ASSERT_GE(log_->iobufs()->reserved_lsn(), last);
          ASSERT_TRUE(log_->flush().ok());
          ASSERT_GE(log_->iobufs()->stable_lsn(), last);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(log_->flush().ok());
  EXPECT_EQ(log_->iobufs()->stable_lsn(), log_->iobufs()->reserved_lsn());
  std::vector<Lsn> all;
  for (const auto& list : lsns) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  auto recovered = testing::recover(config_, fs_);
  ASSERT_TRUE(recovered.ok());
  ASSERT_EQ(recovered->items.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(recovered->items[i].lsn, all[i]) << i;
}

// The failing job breaks the pool it runs on: it gets a pool of its own, so the
// process-wide one stays whole for the tests that follow.
class OwnPool {
 public:
  OwnPool() : previous_(replace_work_queue(&pool_)) {}
  ~OwnPool() { replace_work_queue(previous_); }
  OwnPool(const OwnPool&) = delete;
  OwnPool& operator=(const OwnPool&) = delete;
  const ThreadPool& pool() const { return pool_; }

 private:
  ThreadPool pool_;
  ThreadPool* previous_;
};

// The pool is the first base: it is there before the log opens and outlives its release.
class ReservationOwnPoolTest : public OwnPool, public ReservationTest {};

TEST_F(ReservationOwnPoolTest, AWriteJobThatFailsFatallyWakesEveryDurabilityWaiter) {
  ASSERT_TRUE(testing::write_raw(*log_, 2, testing::body_for(1, 40)).ok());
  // A bogus written interval inside the buffer: its write job breaks an invariant of
  // mark_interval and ends by a fatal failure before the stable lsn moves.
  log_->iobufs()->mark_interval(25, 3);

  auto flushed = log_->flush();
  ASSERT_FALSE(flushed.ok());
  ASSERT_TRUE(flushed.error().is<DbError::ReportableBug>()) << flushed.error().debug();
  EXPECT_NE(flushed.error().get_if<DbError::ReportableBug>()->text.find("somehow, we marked offset"),
            std::string::npos);
  EXPECT_FALSE(testing::write_raw(*log_, 3, testing::body_for(2, 10)).ok());
  EXPECT_FALSE(log_->make_stable(100).ok());
}

TEST_F(ReservationTest, TheProcessWidePoolStillRunsJobsAfterward) {
  ASSERT_TRUE(testing::write_raw(*log_, 2, testing::body_for(1, 40)).ok());
  EXPECT_TRUE(log_->flush().ok());
  EXPECT_FALSE(work_queue().pool_broken());
}

// A broken invariant met while dropping a reservation or the log cannot leave the
// destructor: it is logged and stored as the log's error, and the process goes on.
TEST_F(ReservationTest, AFatalFailureWhileDroppingAReservationIsStoredAsTheLogsError) {
  testing::LogCapture capture;
  {
    epoch::Guard pinned = epoch::pin();
    testing::RawBody body(testing::body_for(1, 40));
    auto r = log_->reserve_message(MessageKind::InlineNode, 2, body, false);
    ASSERT_TRUE(r.ok());
    // The buffer forgets its writer: leaving it then breaks the writer-count invariant.
    auto& header = log_->iobufs()->current()->header;
    header.store(header.load() & ~header_word::kWriterMask);
  }
  auto stored = log_->iobufs()->stored_error();
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->is<DbError::ReportableBug>()) << stored->debug();
  EXPECT_EQ(stored->get_if<DbError::ReportableBug>()->text, "assertion failed: header::n_writers(current_header) != 0");
  EXPECT_EQ(capture.count_starting_with("ERROR vorl::pagecache::logger: fatal error while cancelling a dropped "
                                        "reservation: assertion failed"),
            1);
  EXPECT_FALSE(testing::write_raw(*log_, 3, testing::body_for(2, 10)).ok());
  EXPECT_FALSE(log_->flush().ok());
}

TEST_F(ReservationTest, AFatalFailureWhileReleasingTheLogIsStoredAsItsError) {
  testing::LogCapture capture;
  ASSERT_TRUE(testing::write_raw(*log_, 2, testing::body_for(1, 40)).ok());
  // The release's flush seals the current buffer, which now claims never to be used.
  log_->iobufs()->current()->lid = UINT64_MAX;
  std::shared_ptr<IoBufs> iobufs = log_->iobufs();
  log_.reset();
  auto stored = iobufs->stored_error();
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->is<DbError::ReportableBug>()) << stored->debug();
  EXPECT_EQ(stored->get_if<DbError::ReportableBug>()->text.rfind("sealing something that should never have been claimed", 0),
            0u);
  EXPECT_EQ(capture.count_starting_with("ERROR vorl::pagecache::logger: fatal error while flushing the log on release: "
                                        "sealing something"),
            1);
}

}  // namespace
}  // namespace vorl
