#include "tasks/cron_queue.h"

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/yield.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>

namespace tallowbrine {
namespace {

using namespace std::chrono;

CronSchedule every_second() { return *CronSchedule::from_sets(CronFieldSets::all()); }

CronCommand entry(std::string name, std::int64_t time_ns) {
  return CronCommand{std::move(name), UtcDateTime{nanoseconds{time_ns}}, "http://127.0.0.1/feed", every_second(),
                     "news"};
}

std::string drain(CronHeap& heap) {
  std::string order;
  while (auto next = heap.pop()) order += next->name;
  return order;
}

void expect_heap_rule(const CronHeap& heap) {
  const auto& a = heap.entries();
  for (std::size_t i = 1; i < a.size(); ++i) {
    ASSERT_FALSE(a[i].next_execution < a[(i - 1) / 2].next_execution) << "position " << i;
  }
}

TEST(CronQueue, EmptyAndSingle) {
  CronHeap heap;
  EXPECT_EQ(heap.peek(), nullptr);
  EXPECT_FALSE(heap.pop().has_value());
  EXPECT_TRUE(heap.empty());
  heap.push(entry("A", 5));
  ASSERT_NE(heap.peek(), nullptr);
  EXPECT_EQ(heap.peek()->name, "A");
  auto only = heap.pop();
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->name, "A");
  EXPECT_TRUE(heap.empty());
  EXPECT_FALSE(heap.pop().has_value());
}

TEST(CronQueue, LeavingOrderFollowsTheExactMoves) {
  struct Case {
    std::vector<std::int64_t> times;  // pushed as A, B, C, ...
    std::string order;
  };
  const Case cases[] = {
      {{3, 1, 2}, "BCA"},
      {{0, 0, 0}, "ABC"},
      {{0, 0, 0, 0}, "ACBD"},
      {{0, 0, 0, 0, 0, 0, 0}, "ACFGEBD"},
      {{5, 3, 5, 1, 3, 5, 1}, "DGBEFAC"},
  };
  for (const auto& c : cases) {
    CronHeap heap;
    for (std::size_t i = 0; i < c.times.size(); ++i) heap.push(entry(std::string(1, char('A' + i)), c.times[i]));
    EXPECT_EQ(drain(heap), c.order);
  }
  // Pops between pushes: the hole left by a pop changes where later equal entries sit.
  CronHeap heap;
  for (const char* name : {"A", "B", "C"}) heap.push(entry(name, 0));
  std::string order = heap.pop()->name;
  for (const char* name : {"D", "E"}) heap.push(entry(name, 0));
  EXPECT_EQ(order + drain(heap), "ABDCE");
}

TEST(CronQueue, EarliestPushBecomesTheRootAtOnce) {
  CronHeap heap;
  for (int t : {50, 40, 60, 45, 55}) heap.push(entry("x" + std::to_string(t), t));
  heap.push(entry("first", 10));
  EXPECT_EQ(heap.entries().front().name, "first");
  EXPECT_EQ(heap.peek()->name, "first");
  // An equal time does not pass the root.
  heap.push(entry("tie", 10));
  EXPECT_EQ(heap.peek()->name, "first");
}

TEST(CronQueue, TimesCompareToTheNanosecond) {
  CronHeap heap;
  heap.push(entry("late", 1'000'000'001));
  heap.push(entry("early", 1'000'000'000));
  EXPECT_EQ(drain(heap), std::string("early") + "late");
}

TEST(CronQueue, RandomPushesAndPopsMatchASortedModel) {
  std::mt19937 rng(7);
  CronHeap heap;
  std::multiset<std::int64_t> model;
  for (int step = 0; step < 5000; ++step) {
    if (model.empty() || rng() % 3 != 0) {
      // Few distinct times, so that ties are common.
      const std::int64_t t = static_cast<std::int64_t>(rng() % 40) * 1'000'000'000 + (rng() % 2);
      heap.push(entry("e", t));
      model.insert(t);
    } else {
      auto popped = heap.pop();
      ASSERT_TRUE(popped.has_value());
      ASSERT_EQ(popped->next_execution.time_since_epoch().count(), *model.begin());
      model.erase(model.begin());
    }
    ASSERT_EQ(heap.size(), model.size());
    if (!model.empty()) {
      ASSERT_EQ(heap.peek()->next_execution.time_since_epoch().count(), *model.begin());
    }
    if (step % 97 == 0) expect_heap_rule(heap);
  }
  std::int64_t previous = INT64_MIN;
  while (auto next = heap.pop()) {
    const auto t = next->next_execution.time_since_epoch().count();
    ASSERT_GE(t, previous);
    previous = t;
  }
}

UtcDateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return UtcDateTime{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns}};
}

TEST(CronQueue, DebugForm) {
  CronFieldSets sets = CronFieldSets::all();
  sets.seconds = {0};
  sets.minutes = {0};
  const CronCommand command{"hourly", at(2025, 3, 1, 8, 30, 0, 250'000'000), "https://feed.example/items?x=1",
                            *CronSchedule::from_sets(sets), "news"};
  EXPECT_EQ(command.debug(),
            "CronCommand { name: \"hourly\", next_execution: 2025-03-01T08:30:00.250Z, "
            "url: \"https://feed.example/items?x=1\", expression: CronSchedule { seconds: 0, minutes: 0, "
            "hours: 0-23, days_of_month: 1-31, months: 1-12, days_of_week: 1-7, years: 1970-2100 }, "
            "target_topic: \"news\" }");
}

TEST(CronQueue, DebugFormMasksTheUrlPassword) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"https://alice:s3cret@feed.example/items", "https://alice:***@feed.example/items"},
      {"http://alice:p@ss@feed.example:8080/", "http://alice:***@feed.example:8080/"},
      {"http://alice:s3cret@feed.example", "http://alice:***@feed.example"},
      {"http://alice:s3cret@feed.example?q=a@b", "http://alice:***@feed.example?q=a@b"},
      {"http://alice@feed.example/", "http://alice@feed.example/"},
      {"http://alice:@feed.example/", "http://alice:@feed.example/"},
      {"http://feed.example/a:b@c", "http://feed.example/a:b@c"},
      {"http://feed.example:8080/", "http://feed.example:8080/"},
      {"not a url", "not a url"},
      // Forms the fetch's parser reads credentials from, with one to three slashes.
      {"http:/alice:s3cret@feed.example/items", "http:/alice:***@feed.example/items"},
      {"http:///alice:s3cret@feed.example/items", "http:///alice:***@feed.example/items"},
      {"HTTPS://alice:s3cret@feed.example", "HTTPS://alice:***@feed.example"},
      {"http://:s3cret@feed.example/", "http://:***@feed.example/"},
      // Texts it refuses are masked from the text alone, a user-info without ':' whole.
      {"http:alice:s3cret@feed.example/", "http:alice:***@feed.example/"},
      {"http:////alice:s3cret@feed.example/", "http:////alice:***@feed.example/"},
      {"alice:s3cret@feed.example", "alice:***@feed.example"},
  };
  for (const auto& c : cases) {
    CronCommand command = entry("n", 0);
    command.url = c.url;
    const std::string debug = command.debug();
    EXPECT_NE(debug.find("url: \"" + c.shown + "\""), std::string::npos) << debug;
    if (c.shown != c.url) {
      EXPECT_EQ(debug.find("s3cret"), std::string::npos);
      EXPECT_EQ(debug.find("p@ss"), std::string::npos);
    }
  }
}

TEST(CronQueue, DebugFormEscapesNamesAndTopics) {
  CronCommand command = entry("say \"hi\"\n", 0);
  command.target_topic = "a\\b\tc";
  const std::string debug = command.debug();
  EXPECT_NE(debug.find("name: \"say \\\"hi\\\"\\n\""), std::string::npos) << debug;
  EXPECT_NE(debug.find("target_topic: \"a\\\\b\\tc\""), std::string::npos) << debug;
  EXPECT_NE(debug.find("next_execution: 1970-01-01T00:00:00Z"), std::string::npos) << debug;
}

}  // namespace
}  // namespace tallowbrine

namespace tallowbrine {
namespace {

TEST(CronQueue, CopiesShareOneQueue) {
  CronQueue queue;
  CronQueue copy = queue;
  {
    auto guard = queue.try_lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->push(entry("A", 1));
    // Locked through one copy is locked for all.
    EXPECT_FALSE(copy.try_lock().has_value());
  }
  auto guard = copy.try_lock();
  ASSERT_TRUE(guard.has_value());
  ASSERT_NE((*guard)->peek(), nullptr);
  EXPECT_EQ((*guard)->peek()->name, "A");
}

TEST(CronQueueConcurrency, TasksHoldingTheLockAcrossWaitsDoNotInterleave) {
  constexpr int kTasks = 6;
  constexpr int kRounds = 40;
  runtime::Runtime rt(3);
  CronQueue queue;
  rt.block_on([](runtime::Executor workers, CronQueue shared_queue) -> runtime::Task<void> {
    std::vector<runtime::JoinHandle> handles;
    for (int t = 0; t < kTasks; ++t) {
      handles.push_back(runtime::spawn(workers, [shared_queue, t]() -> runtime::Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto guard = co_await shared_queue.lock();
          // Like a tick: take the earliest entry out, wait, put it back later.
          std::optional<CronCommand> taken = guard->pop();
          const std::size_t size = guard->size();
          co_await runtime::yield_now();
          EXPECT_EQ(guard->size(), size);
          if (taken) {
            taken->next_execution += std::chrono::seconds{1};
            guard->push(std::move(*taken));
          }
          guard->push(entry("t" + std::to_string(t), i));
        }
      }));
    }
    for (auto& h : handles) co_await h.join();
  }(rt.executor(), queue));
  auto guard = queue.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->size(), static_cast<std::size_t>(kTasks * kRounds));
  expect_heap_rule(**guard);
}

}  // namespace
}  // namespace tallowbrine
