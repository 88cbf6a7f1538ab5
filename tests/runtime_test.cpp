#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/async_rwlock.h"
#include "runtime/compute_pool.h"
#include "runtime/in_flight.h"
#include "runtime/stop.h"
#include "runtime/task.h"
#include "runtime/yield.h"
#include "vorl/fatal.h"

namespace tallowbrine {
namespace {

namespace asio = boost::asio;
using runtime::Executor;
using runtime::Task;

// ---- worker count -------------------------------------------------------------------

TEST(RuntimeWorkerCount, Table) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::size_t> count;  // nullopt: a message naming the variable
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 8, ""},
      {"3", 3, ""},
      {"+3", 3, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"0", std::nullopt, "cannot be set to 0"},
      {"+0", std::nullopt, "cannot be set to 0"},
      {"", std::nullopt, "cannot parse integer from empty string, value: "},
      {"+", std::nullopt, "invalid digit found in string, value: +"},
      {"3x", std::nullopt, "invalid digit found in string, value: 3x"},
      {"-3", std::nullopt, "invalid digit found in string, value: -3"},
      {" 3", std::nullopt, "invalid digit found in string"},
      {"++3", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"1234567890123456789012345", std::nullopt, "number too large to fit in target type"},
      {"3\xff", std::nullopt, "must be valid unicode"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    auto got = runtime::parse_worker_threads(value, 8);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.count) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.count);
    } else {
      ASSERT_FALSE(got.ok());
      const auto& message = got.error();
      EXPECT_EQ(message.rfind("TALLOWBRINE_WORKER_THREADS ", 0), 0u) << message;
      EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    }
  }
  EXPECT_EQ(runtime::parse_worker_threads(std::nullopt, 0).value(), 1u);
}

TEST(RuntimeWorkerCount, BadValueExitsWith101) {
  for (const char* value : {"0", "", "3x", "-3"}) {
    EXPECT_EXIT(
        {
          setenv("TALLOWBRINE_WORKER_THREADS", value, 1);
          runtime::worker_threads_from_environment();
          std::exit(0);
        },
        testing::ExitedWithCode(101), "TALLOWBRINE_WORKER_THREADS")
        << value;
  }
}

// ---- single-threaded behaviour (an io_context run on the test thread) ------------------

template <typename Body>
void run_on_test_thread(Body body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(Executor(io.get_executor())), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(RuntimeTask, FailedTaskIsReportedAndItsJoinCompletes) {
  testing::internal::CaptureStderr();
  run_on_test_thread([](Executor ex) -> Task<void> {
    auto fatal = runtime::spawn(ex, []() -> Task<void> {
      vorl::fatal("Broken invariant here");
      co_return;
    }());
    auto thrown = runtime::spawn(ex, []() -> Task<void> {
      throw std::runtime_error("boom");
      co_return;
    }());
    auto fine = runtime::spawn(ex, []() -> Task<void> { co_return; }());
    auto refused = runtime::spawn(
        ex, []() -> runtime::FallibleTask { co_return unexpected(std::string("Failed to get what it needs")); }());
    auto served = runtime::spawn(ex, []() -> runtime::FallibleTask { co_return Expected<void, std::string>(); }());
    EXPECT_EQ(co_await fatal.join(), runtime::TaskOutcome::Failed);
    EXPECT_EQ(co_await thrown.join(), runtime::TaskOutcome::Failed);
    EXPECT_EQ(co_await fine.join(), runtime::TaskOutcome::Returned);
    EXPECT_EQ(co_await refused.join(), runtime::TaskOutcome::Failed);
    EXPECT_EQ(co_await served.join(), runtime::TaskOutcome::Returned);
    EXPECT_TRUE(fatal.is_finished());
    // A second join of a finished task completes too.
    EXPECT_EQ(co_await fatal.join(), runtime::TaskOutcome::Failed);
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Broken invariant here\n"), std::string::npos) << err;
  EXPECT_NE(err.find("A task panicked: boom\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Failed to get what it needs\n"), std::string::npos) << err;
}

// A join of nothing is a broken invariant: a fatal error, whose text a task boundary reports
// as it is.
TEST(RuntimeTask, JoinsOfNothingAreFatalErrors) {
  auto fatal_text = [](auto misuse) -> std::string {
    try {
      run_on_test_thread(misuse);
    } catch (const vorl::Fatal& fatal) {
      return fatal.text();
    }
    return "no fatal error";
  };
  EXPECT_EQ(fatal_text([](Executor) -> Task<void> { (void)co_await runtime::JoinHandle().join(); }),
            "join on an empty JoinHandle");
  EXPECT_EQ(fatal_text([](Executor) -> Task<void> { (void)co_await runtime::join_first({}); }),
            "join_first of no handles");
}

TEST(RuntimeTask, JoinFirstYieldsTheTaskThatEndedFirst) {
  run_on_test_thread([](Executor ex) -> Task<void> {
    auto never = std::make_shared<runtime::StopHandle>();
    auto ctx = never->context();
    std::vector<runtime::JoinHandle> handles;
    handles.push_back(runtime::spawn(ex, [ctx]() -> Task<void> { co_await ctx.wait(); }));
    handles.push_back(runtime::spawn(ex, []() -> Task<void> {
      co_await runtime::yield_now();
      co_return;
    }()));
    EXPECT_EQ(co_await runtime::join_first(handles), 1u);
    EXPECT_FALSE(handles[0].is_finished());
    // Already finished ones are seen at once.
    EXPECT_EQ(co_await runtime::join_first(handles), 1u);
    never.reset();  // lets the first task end, so the io_context runs dry
    EXPECT_EQ(co_await handles[0].join(), runtime::TaskOutcome::Returned);
  });
}

TEST(RuntimeStop, ContextCompletesWhenTheHandleIsReleased) {
  run_on_test_thread([](Executor ex) -> Task<void> {
    auto handle = std::make_unique<runtime::StopHandle>();
    auto ctx = handle->context();
    EXPECT_FALSE(ctx.is_stopped());
    bool woke = false;
    auto waiter = runtime::spawn(ex, [ctx, &woke]() -> Task<void> {
      co_await ctx.wait();
      woke = true;
    });
    co_await runtime::yield_now();
    co_await runtime::yield_now();
    EXPECT_FALSE(woke);
    handle.reset();
    co_await waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(ctx.is_stopped());
    co_await ctx.wait();  // a late wait completes at once
    // A wait or join made from a handle that is gone before it is awaited.
    auto late = std::make_unique<runtime::StopContext>(ctx);
    auto wait = late->wait();
    late.reset();
    co_await std::move(wait);
    auto joined = std::make_unique<runtime::JoinHandle>(waiter);
    auto join = joined->join();
    joined.reset();
    EXPECT_EQ(co_await std::move(join), runtime::TaskOutcome::Returned);
  });
}

TEST(RuntimeStop, WaitCanRaceAnotherOperation) {
  using namespace asio::experimental::awaitable_operators;
  run_on_test_thread([](Executor ex) -> Task<void> {
    runtime::StopHandle handle;
    auto ctx = handle.context();
    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    // The timer wins; the stop wait is cancelled and the race completes.
    auto first = co_await (ctx.wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    handle.stop();
    timer.expires_after(std::chrono::hours(1));
    auto second = co_await (ctx.wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(second.index(), 0u);
  });
}

TEST(RuntimeInFlight, DrainWaitsForWhatIsInProgress) {
  using namespace asio::experimental::awaitable_operators;
  run_on_test_thread([](Executor ex) -> Task<void> {
    auto requests = std::make_shared<runtime::InFlight>();
    co_await requests->drain();  // nothing in progress: at once

    // A handler that holds its call until told to answer.
    runtime::StopHandle answer;
    std::function<Task<int>(int)> handler = [ctx = answer.context()](int x) -> Task<int> {
      co_await ctx.wait();
      co_return x + 1;
    };
    auto tracked = requests->track(handler);
    int answered = 0;
    auto call = runtime::spawn(ex, [tracked, &answered]() -> Task<void> { answered = co_await tracked(41); });
    co_await runtime::yield_now();
    EXPECT_EQ(requests->count(), 1u);

    // A drain that gives up is cancelled cleanly; the call goes on being counted.
    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    auto first = co_await (requests->drain() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_EQ(requests->count(), 1u);

    bool drained = false;
    auto drain = runtime::spawn(ex, [requests, &drained]() -> Task<void> {
      co_await requests->drain();
      drained = true;
    });
    co_await runtime::yield_now();
    EXPECT_FALSE(drained);
    answer.stop();
    co_await drain.join();
    EXPECT_TRUE(drained);
    co_await call.join();
    EXPECT_EQ(answered, 42);
    EXPECT_EQ(requests->count(), 0u);
  });
}

// With several calls in progress a call's end is no step to zero: the drain waits through
// those ends, also for a call that began after it, and ends when the last one does.
TEST(RuntimeInFlight, DrainEndsWhenTheLastOfSeveralCallsEnds) {
  run_on_test_thread([](Executor ex) -> Task<void> {
    auto requests = std::make_shared<runtime::InFlight>();
    std::vector<runtime::StopHandle> answers(3);
    std::vector<runtime::JoinHandle> calls;
    std::function<Task<int>(int)> handler = [&answers](int i) -> Task<int> {
      auto answer = answers[static_cast<std::size_t>(i)].context();
      co_await answer.wait();
      co_return i;
    };
    auto tracked = requests->track(handler);
    auto start = [&](int i) {
      calls.push_back(runtime::spawn(ex, [tracked, i]() -> Task<void> { (void)co_await tracked(i); }));
    };
    start(0);
    start(1);
    co_await runtime::yield_now();
    bool drained = false;
    auto drain = runtime::spawn(ex, [requests, &drained]() -> Task<void> {
      co_await requests->drain();
      drained = true;
    });
    co_await runtime::yield_now();
    start(2);  // begins while the drain waits
    co_await runtime::yield_now();
    EXPECT_EQ(requests->count(), 3u);
    for (std::size_t i : {1u, 0u}) {
      answers[i].stop();
      co_await calls[i].join();
      co_await runtime::yield_now();
      EXPECT_FALSE(drained) << "ended with calls still in progress";
    }
    answers[2].stop();
    co_await drain.join();
    EXPECT_TRUE(drained);
    EXPECT_EQ(requests->count(), 0u);
    co_await calls[2].join();
  });
}

TEST(RuntimeAsyncMutex, WaitersAreServedInArrivalOrder) {
  run_on_test_thread([](Executor ex) -> Task<void> {
    runtime::AsyncMutex<std::vector<int>> mutex;
    auto held = co_await mutex.lock();
    EXPECT_FALSE(mutex.try_lock().has_value());
    std::vector<runtime::JoinHandle> handles;
    for (int i = 0; i < 5; ++i) {
      handles.push_back(runtime::spawn(ex, [&mutex, i]() -> Task<void> {
        auto guard = co_await mutex.lock();
        guard->push_back(i);
        co_await runtime::yield_now();  // holding it across a suspension
      }));
      co_await runtime::yield_now();  // let task i queue up
    }
    held->push_back(-1);
    held.unlock();
    // A newcomer queues behind the waiters instead of overtaking them.
    EXPECT_FALSE(mutex.try_lock().has_value());
    for (auto& h : handles) co_await h.join();
    auto guard = mutex.try_lock();
    EXPECT_TRUE(guard.has_value());
    if (guard) {
      EXPECT_EQ(**guard, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
    }
  });
}

TEST(RuntimeAsyncRwLock, ReadersShareAndAQueuedWriterGoesFirst) {
  run_on_test_thread([](Executor ex) -> Task<void> {
    runtime::AsyncRwLock<std::vector<std::string>> lock;
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read();  // readers share
    EXPECT_FALSE(lock.try_write().has_value());
    std::vector<std::string> order;
    auto writer = runtime::spawn(ex, [&]() -> Task<void> {
      auto w = co_await lock.write();
      order.push_back("writer");
      w->push_back("written");
    });
    co_await runtime::yield_now();
    // A reader arriving after the queued writer waits behind it.
    EXPECT_FALSE(lock.try_read().has_value());
    auto late_reader = runtime::spawn(ex, [&]() -> Task<void> {
      auto r = co_await lock.read();
      order.push_back("reader saw " + std::to_string(r->size()));
    });
    co_await runtime::yield_now();
    EXPECT_TRUE(order.empty());
    { auto drop1 = std::move(r1); }
    co_await runtime::yield_now();
    EXPECT_TRUE(order.empty());  // one reader still holds it
    { auto drop2 = std::move(r2); }
    co_await writer.join();
    co_await late_reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader saw 1"}));
  });
}

// The brief take spins for a holder, never for a queue, and always comes back.
TEST(RuntimeAsyncRwLock, BriefWriteTakeGivesUpOnALongHoldAndOnAQueue) {
  run_on_test_thread([](Executor ex) -> Task<void> {
    runtime::AsyncRwLock<int> lock;
    {
      auto w = lock.try_write_briefly();
      EXPECT_TRUE(w.has_value());  // free: taken at once
    }
    auto r = co_await lock.read();
    EXPECT_FALSE(lock.try_write_briefly().has_value());  // held past the spin
    auto writer = runtime::spawn(ex, [&lock]() -> Task<void> {
      auto w = co_await lock.write();
      *w = 1;
    });
    co_await runtime::yield_now();
    { auto drop = std::move(r); }
    // The queued writer holds it now or comes first: the brief take does not overtake it.
    auto after = lock.try_write_briefly();
    if (after) {
      EXPECT_EQ(**after, 1);
    }
    after.reset();
    co_await writer.join();
    auto last = lock.try_write_briefly();
    EXPECT_TRUE(last.has_value());
    if (last) {
      EXPECT_EQ(**last, 1);
    }
  });
}

TEST(RuntimeAsyncRwLock, ReleasedWriterAdmitsAllReadersUpToTheNextWriter) {
  run_on_test_thread([](Executor ex) -> Task<void> {
    runtime::AsyncRwLock<int> lock;
    auto w = co_await lock.write();
    std::atomic<int> readers_inside{0};
    int max_inside = 0;
    std::vector<std::string> order;
    std::vector<runtime::JoinHandle> handles;
    auto reader = [&](std::string name) -> Task<void> {
      auto r = co_await lock.read();
      ++readers_inside;
      order.push_back(name);
      co_await runtime::yield_now();
      max_inside = std::max(max_inside, readers_inside.load());
      --readers_inside;
    };
    handles.push_back(runtime::spawn(ex, reader("r1")));
    handles.push_back(runtime::spawn(ex, reader("r2")));
    handles.push_back(runtime::spawn(ex, [&]() -> Task<void> {
      auto w2 = co_await lock.write();
      EXPECT_EQ(readers_inside.load(), 0);
      order.push_back("w2");
    }));
    handles.push_back(runtime::spawn(ex, reader("r3")));
    co_await runtime::yield_now();
    { auto drop = std::move(w); }
    for (auto& h : handles) co_await h.join();
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "w2", "r3"}));
    EXPECT_EQ(max_inside, 2);
  });
}

TEST(RuntimeAsyncRwLock, HandedOverCallsRunInOrderOnTheReleasersThreadAndKeepTheirOwnResults) {
  run_on_test_thread([](Executor ex) -> Task<void> {
    runtime::AsyncRwLock<std::vector<std::string>> lock;
    // Free: the call runs at once, in the caller.
    EXPECT_EQ(co_await lock.run_exclusive([](std::vector<std::string>& v) {
      v.push_back("first");
      return v.size();
    }),
              1u);

    auto held = co_await lock.write();
    std::vector<runtime::JoinHandle> handles;
    std::vector<std::size_t> results(3);
    bool threw = false;
    for (int i = 0; i < 3; ++i) {
      handles.push_back(runtime::spawn(ex, [&, i]() -> Task<void> {
        auto calling = lock.run_exclusive([i](std::vector<std::string>& v) {
          v.push_back("call " + std::to_string(i));
          return v.size();
        });
        results[i] = co_await std::move(calling);
      }));
    }
    // A call that throws: only its own caller sees the exception.
    handles.push_back(runtime::spawn(ex, [&]() -> Task<void> {
      try {
        auto failing = lock.run_exclusive([](std::vector<std::string>&) -> int { throw std::runtime_error("no"); });
        (void)co_await std::move(failing);
      } catch (const std::runtime_error&) {
        threw = true;
      }
    }));
    // A plain writer queued behind them is granted as usual.
    handles.push_back(runtime::spawn(ex, [&]() -> Task<void> {
      auto w = co_await lock.write();
      w->push_back("writer");
    }));
    co_await runtime::yield_now();
    EXPECT_EQ(held->size(), 1u);  // nothing ran while the lock was held
    { auto release = std::move(held); }
    // The release ran the queued calls then and there, in arrival order.
    auto seen = lock.try_read();
    EXPECT_FALSE(seen.has_value());  // the writer holds it, or its grant is on the way
    for (auto& h : handles) co_await h.join();
    EXPECT_EQ(results, (std::vector<std::size_t>{2, 3, 4}));
    EXPECT_TRUE(threw);
    auto after = lock.try_read();
    EXPECT_TRUE(after.has_value());
    if (after) {
      EXPECT_EQ(**after, (std::vector<std::string>{"first", "call 0", "call 1", "call 2", "writer"}));
    }
  });
}

TEST(RuntimeAsyncMutex, PendingWaitersAreDestroyedWithoutRunningAtShutdown) {
  auto mutex = std::make_shared<runtime::AsyncMutex<int>>();
  bool resumed = false;
  {
    asio::io_context io;
    auto held = mutex->try_lock();
    ASSERT_TRUE(held.has_value());
    asio::co_spawn(io, [mutex, &resumed]() -> Task<void> {
      auto g = co_await mutex->lock();
      resumed = true;
    }, asio::detached);
    io.run_one();  // the task queues on the mutex
    held->unlock();  // ownership is posted to the waiter, which never runs
  }  // io_context destroyed: the posted hand-over is destroyed and releases the mutex
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(mutex->try_lock().has_value());
}

// ---- on the real, multi-threaded runtime ---------------------------------------------

TEST(RuntimeConcurrency, BlockOnRunsTheBodyOnTheCallingThreadAndTasksOnWorkers) {
  runtime::Runtime rt(3);
  EXPECT_EQ(rt.worker_threads(), 3u);
  auto main_id = std::this_thread::get_id();
  auto value = rt.block_on([](Executor workers, std::thread::id block_on_thread) -> Task<int> {
    EXPECT_EQ(std::this_thread::get_id(), block_on_thread);
    std::atomic<bool> on_worker{false};
    auto h = runtime::spawn(workers, [&]() -> Task<void> {
      on_worker = std::this_thread::get_id() != block_on_thread;
      co_return;
    });
    co_await h.join();
    EXPECT_TRUE(on_worker.load());
    EXPECT_EQ(std::this_thread::get_id(), block_on_thread);
    co_return 42;
  }(rt.executor(), main_id));
  EXPECT_EQ(value, 42);
}

TEST(RuntimeConcurrency, FatalErrorInTheBodyPassesThroughBlockOn) {
  runtime::Runtime rt(2);
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
    vorl::fatal("Failed to open database: x");
    co_return;
  }()),
               vorl::Fatal);
}

TEST(RuntimeConcurrency, ShutdownDropsTasksThatAreStillWaiting) {
  auto handle = std::make_unique<runtime::StopHandle>();
  std::atomic<bool> resumed{false};
  auto alive = std::make_shared<int>(0);
  {
    runtime::Runtime rt(2);
    rt.block_on([](Executor workers, runtime::StopContext ctx, std::atomic<bool>& was_resumed,
                   std::shared_ptr<int> frame_alive) -> Task<void> {
      auto task = runtime::spawn(workers, [ctx, &was_resumed, frame_alive]() -> Task<void> {
        co_await ctx.wait();
        was_resumed = true;
      });
      while (frame_alive.use_count() < 3) co_await runtime::yield_now();  // the task holds its copy
      co_return;  // the join handle is dropped: detached
    }(rt.executor(), handle->context(), resumed, alive));
    rt.shutdown();
    handle.reset();  // wakes the task, but its runtime no longer runs anything
  }  // the runtime's end destroys the task without resuming it
  EXPECT_FALSE(resumed.load());
  EXPECT_EQ(alive.use_count(), 1);  // the task's frame and its copy are gone
}

TEST(RuntimeConcurrency, MutexKeepsAPlainCounterExact) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 200;
  runtime::Runtime rt(4);
  runtime::AsyncMutex<long> counter(0);
  rt.block_on([](Executor workers, runtime::AsyncMutex<long>& shared_counter) -> Task<void> {
    std::vector<runtime::JoinHandle> handles;
    for (int t = 0; t < kTasks; ++t) {
      handles.push_back(runtime::spawn(workers, [](runtime::AsyncMutex<long>& c) -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await c.lock();
          long seen = *g;
          if (i % 8 == 0) co_await runtime::yield_now();  // suspended while holding it
          *g = seen + 1;
        }
      }(shared_counter)));
    }
    for (auto& h : handles) co_await h.join();
  }(rt.executor(), counter));
  auto g = counter.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, long{kTasks} * kRounds);
}

TEST(RuntimeConcurrency, RwLockReadersNeverSeeAHalfWrittenValue) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 8;
  constexpr int kRounds = 150;
  struct Pair {
    long a = 0;
    long b = 0;
  };
  runtime::Runtime rt(4);
  runtime::AsyncRwLock<Pair> lock;
  std::atomic<int> torn{0};
  rt.block_on([](Executor workers, runtime::AsyncRwLock<Pair>& shared_lock, std::atomic<int>& n_torn) -> Task<void> {
    std::vector<runtime::JoinHandle> handles;
    for (int w = 0; w < kWriters; ++w) {
      handles.push_back(runtime::spawn(workers, [](runtime::AsyncRwLock<Pair>& l) -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await l.write();
          ++g->a;
          if (i % 4 == 0) co_await runtime::yield_now();
          ++g->b;
        }
      }(shared_lock)));
    }
    for (int r = 0; r < kReaders; ++r) {
      handles.push_back(runtime::spawn(workers, [](runtime::AsyncRwLock<Pair>& l, std::atomic<int>& t) -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await l.read();
          if (g->a != g->b) ++t;
          if (i % 4 == 0) co_await runtime::yield_now();
          if (g->a != g->b) ++t;
        }
      }(shared_lock, n_torn)));
    }
    for (auto& h : handles) co_await h.join();
  }(rt.executor(), lock, torn));
  EXPECT_EQ(torn.load(), 0);
  auto g = lock.try_read();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->a, long{kWriters} * kRounds);
  EXPECT_EQ((*g)->b, long{kWriters} * kRounds);
}

TEST(RuntimeConcurrency, HandedOverCallsAndWritersKeepAPlainCounterExact) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 200;
  runtime::Runtime rt(4);
  runtime::AsyncRwLock<long> counter(0);
  std::atomic<long> inside{0};
  std::atomic<int> overlaps{0};
  rt.block_on([](Executor workers, runtime::AsyncRwLock<long>& shared_counter, std::atomic<long>& in,
                 std::atomic<int>& overlapped) -> Task<void> {
    std::vector<runtime::JoinHandle> handles;
    for (int t = 0; t < kTasks; ++t) {
      handles.push_back(runtime::spawn(workers, [](runtime::AsyncRwLock<long>& c, std::atomic<long>& in_call,
                                                   std::atomic<int>& overlap, int task) -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          if (task % 4 == 0 && i % 2 == 0) {
            // A writer that suspends while it holds the lock.
            auto g = co_await c.write();
            long seen = *g;
            co_await runtime::yield_now();
            *g = seen + 1;
            continue;
          }
          auto adding = c.run_exclusive([&in_call, &overlap](long& value) {
            if (in_call.fetch_add(1) != 0) ++overlap;
            long seen = value;
            value = seen + 1;
            in_call.fetch_sub(1);
            return value;
          });
          (void)co_await std::move(adding);
        }
      }(shared_counter, in, overlapped, t)));
    }
    for (auto& h : handles) co_await h.join();
  }(rt.executor(), counter, inside, overlaps));
  EXPECT_EQ(overlaps.load(), 0);
  auto g = counter.try_read();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, long{kTasks} * kRounds);
}

// Every way in and out of the lock, from tasks on four threads, most of them without a wait
// (the lock-free steps) and some across a suspension (the queue): a writer is always alone,
// and every write that was granted counted.
TEST(RuntimeConcurrency, RwLockEveryWayInKeepsWritersAlone) {
  constexpr int kTasks = 12;
  constexpr int kRounds = 300;
  runtime::Runtime rt(4);
  runtime::AsyncRwLock<long> lock(0);
  struct Inside {
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> broken{0};
    std::atomic<long> writes{0};
    void read() {
      readers.fetch_add(1);
      if (writers.load() != 0) broken.fetch_add(1);
    }
    void read_done() { readers.fetch_sub(1); }
    void write(long& value) {
      if (writers.fetch_add(1) != 0 || readers.load() != 0) broken.fetch_add(1);
      ++value;
      writes.fetch_add(1);
      writers.fetch_sub(1);
    }
  } inside;
  rt.block_on([](Executor workers, runtime::AsyncRwLock<long>& shared, Inside& in) -> Task<void> {
    std::vector<runtime::JoinHandle> handles;
    for (int t = 0; t < kTasks; ++t) {
      handles.push_back(runtime::spawn(workers, [](runtime::AsyncRwLock<long>& l, Inside& at, int task) -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          const bool suspend = (i + task) % 16 == 0;
          switch ((i * 7 + task) % 7) {
            case 0:
            case 1: {
              auto r = co_await l.read();
              at.read();
              if (suspend) co_await runtime::yield_now();
              at.read_done();
              break;
            }
            case 2: {
              auto w = co_await l.write();
              at.write(*w);
              if (suspend) co_await runtime::yield_now();
              break;
            }
            case 3: {
              auto adding = l.run_exclusive([&at](long& value) {
                at.write(value);
                return value;
              });
              (void)co_await std::move(adding);
              break;
            }
            case 4:
              if (auto r = l.try_read()) {
                at.read();
                at.read_done();
              }
              break;
            case 5:
              if (auto w = l.try_write_briefly()) at.write(**w);
              break;
            default:
              if (auto w = l.try_write()) at.write(**w);
              break;
          }
        }
      }(shared, in, t)));
    }
    for (auto& h : handles) co_await h.join();
  }(rt.executor(), lock, inside));
  EXPECT_EQ(inside.broken.load(), 0);
  auto g = lock.try_write();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, inside.writes.load());
}

// Readers on four threads keep coming, each holding the read side across a suspension so that
// some reader always holds it; a writer that waits meanwhile gets in once the readers that
// held it before the writer queued have left, long before the readers run out of rounds: a
// reader arriving after the writer queued takes no lock-free way past it.
TEST(RuntimeConcurrency, RwLockQueuedWriterIsNotStarvedByArrivingReaders) {
  constexpr int kReaders = 8;
  // Each reader's cap once the writer is about to wait: far more reads than the few that can
  // pass before the writer has queued, so only a writer kept out by later readers meets it.
  constexpr int kReaderRounds = 20000;
  runtime::Runtime rt(4);
  runtime::AsyncRwLock<int> lock;
  struct Progress {
    std::atomic<bool> writer_waiting{false};
    std::atomic<bool> writer_in{false};
    std::atomic<int> capped{0};
  } progress;
  rt.block_on([](Executor workers, runtime::AsyncRwLock<int>& shared, Progress& p) -> Task<void> {
    std::vector<runtime::JoinHandle> handles;
    std::atomic<int> started{0};
    for (int r = 0; r < kReaders; ++r) {
      handles.push_back(runtime::spawn(workers, [](runtime::AsyncRwLock<int>& l, Progress& at,
                                                   std::atomic<int>& go) -> Task<void> {
        go.fetch_add(1);
        int after_wait = 0;
        while (!at.writer_in.load()) {
          const bool waiting = at.writer_waiting.load();
          auto g = co_await l.read();
          co_await runtime::yield_now();
          if (waiting && ++after_wait == kReaderRounds) {
            at.capped.fetch_add(1);
            co_return;
          }
        }
      }(shared, p, started)));
    }
    while (started.load() < kReaders) co_await runtime::yield_now();
    for (int i = 0; i < 50; ++i) co_await runtime::yield_now();  // the readers are going
    p.writer_waiting.store(true);
    {
      auto w = co_await shared.write();
      p.writer_in.store(true);
      ++*w;
    }
    for (auto& h : handles) co_await h.join();
  }(rt.executor(), lock, progress));
  EXPECT_TRUE(progress.writer_in.load());
  EXPECT_EQ(progress.capped.load(), 0);
}

// A burst of slow calls on the compute pool: at most compute_threads() run at once, none on a
// worker, and the single worker keeps serving meanwhile.
TEST(RuntimeConcurrency, ComputePoolRunsCallsOffTheWorkers) {
  runtime::Runtime rt(1);
  const std::size_t calls = runtime::compute_threads() * 3 + 1;
  std::atomic<std::size_t> running{0}, most{0};
  std::atomic<bool> release{false};
  rt.block_on([&](Executor workers) -> Task<void> {
    std::vector<runtime::JoinHandle> handles;
    std::vector<int> results(calls);
    std::atomic<int> on_worker{0};
    for (std::size_t i = 0; i < calls; ++i) {
      handles.push_back(runtime::spawn(workers, [&, i]() -> Task<void> {
        auto slow = [&, i, caller = std::this_thread::get_id()]() {
          if (std::this_thread::get_id() == caller) on_worker.fetch_add(1);
          std::size_t now = running.fetch_add(1) + 1;
          for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          running.fetch_sub(1);
          if (i == 0) throw std::runtime_error("the first call fails");
          return static_cast<int>(i) * 2;
        };
        try {
          results[i] = co_await runtime::run_compute(std::move(slow));
        } catch (const std::runtime_error&) {
          results[i] = -1;
        }
      }));
    }
    // The one worker is free: a task spawned now runs while every pool thread is busy.
    auto other = runtime::spawn(workers, []() -> Task<void> { co_return; }());
    co_await other.join();
    release.store(true);
    for (auto& handle : handles) co_await handle.join();
    EXPECT_EQ(on_worker.load(), 0);
    EXPECT_EQ(results[0], -1);
    for (std::size_t i = 1; i < calls; ++i) EXPECT_EQ(results[i], static_cast<int>(i) * 2);
  }(rt.executor()));
  EXPECT_LE(most.load(), runtime::compute_threads());
  EXPECT_GE(most.load(), 1u);
}

TEST(RuntimeConcurrency, StopReachesWaitersOnOtherThreads) {
  runtime::Runtime rt(4);
  rt.block_on([](Executor workers) -> Task<void> {
    for (int round = 0; round < 20; ++round) {
      runtime::StopHandle handle;
      std::vector<runtime::JoinHandle> handles;
      for (int i = 0; i < 8; ++i) {
        handles.push_back(runtime::spawn(workers, [](runtime::StopContext c) -> Task<void> {
          co_await c.wait();
        }(handle.context())));
      }
      handle.stop();
      EXPECT_LT(co_await runtime::join_first(handles), handles.size());
      for (auto& h : handles) co_await h.join();
    }
  }(rt.executor()));
}

}  // namespace
}  // namespace tallowbrine
