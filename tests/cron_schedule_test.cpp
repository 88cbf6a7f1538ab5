#include "tasks/cron_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

namespace tallowbrine {
namespace {

using namespace std::chrono;

UtcDateTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, std::int64_t ns = 0) {
  return UtcDateTime{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
                     nanoseconds{ns}};
}

std::string text(const std::optional<UtcDateTime>& t) { return t ? date_time_debug(*t) : "none"; }

CronSchedule schedule(CronFieldSets sets) {
  auto s = CronSchedule::from_sets(sets);
  EXPECT_TRUE(s.has_value());
  return s.value_or(*CronSchedule::from_sets(CronFieldSets::all()));
}

// Midnight on the given days of the month, every month and year.
CronFieldSets midnight_on(std::vector<int> days_of_month, std::vector<int> months = {}) {
  CronFieldSets sets = CronFieldSets::all();
  sets.seconds = {0};
  sets.minutes = {0};
  sets.hours = {0};
  sets.days_of_month = std::move(days_of_month);
  if (!months.empty()) sets.months = std::move(months);
  return sets;
}

TEST(CronSchedule, EverySecondIsStrictlyAfterAndOnWholeSeconds) {
  const CronSchedule every = schedule(CronFieldSets::all());
  struct Case {
    UtcDateTime from;
    std::string next;
  };
  const Case cases[] = {
      {at(2025, 3, 1, 8, 30, 0), "2025-03-01T08:30:01Z"},
      {at(2025, 3, 1, 8, 30, 0, 1), "2025-03-01T08:30:01Z"},
      {at(2025, 3, 1, 8, 30, 0, 999'999'999), "2025-03-01T08:30:01Z"},
      {at(2025, 3, 1, 8, 59, 59, 500'000'000), "2025-03-01T09:00:00Z"},
      {at(2024, 12, 31, 23, 59, 59), "2025-01-01T00:00:00Z"},
      {at(2024, 2, 28, 23, 59, 59), "2024-02-29T00:00:00Z"},
      {at(2025, 2, 28, 23, 59, 59), "2025-03-01T00:00:00Z"},
      {at(1969, 12, 31, 23, 59, 59, 500), "1970-01-01T00:00:00Z"},
      {at(1900, 1, 1), "1970-01-01T00:00:00Z"},
      {at(2100, 12, 31, 23, 59, 58, 700), "2100-12-31T23:59:59Z"},
      {at(2100, 12, 31, 23, 59, 59), "none"},
      {at(2150, 6, 1), "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(every.after(c.from)), c.next) << date_time_debug(c.from);
  }
}

TEST(CronSchedule, CalendarEdges) {
  struct Case {
    std::string name;
    CronFieldSets sets;
    UtcDateTime from;
    std::string next;
  };
  auto with = [](CronFieldSets sets, auto change) {
    change(sets);
    return sets;
  };
  const Case cases[] = {
      {"31st skips short months", midnight_on({31}), at(2025, 1, 31), "2025-03-31T00:00:00Z"},
      {"31st after March", midnight_on({31}), at(2025, 3, 31), "2025-05-31T00:00:00Z"},
      {"30 February never exists", midnight_on({30}, {2}), at(2025, 1, 1), "none"},
      {"29 February in a leap year", midnight_on({29}, {2}), at(2021, 1, 1), "2024-02-29T00:00:00Z"},
      {"29 February, next leap year", midnight_on({29}, {2}), at(2024, 2, 29), "2028-02-29T00:00:00Z"},
      {"2000 is a leap year", midnight_on({29}, {2}), at(1997, 3, 1), "2000-02-29T00:00:00Z"},
      {"2100 is not", midnight_on({29}, {2}), at(2096, 2, 29), "none"},
      {"Friday the 13th needs both day fields",
       with(midnight_on({13}), [](CronFieldSets& s) { s.days_of_week = {6}; }), at(2025, 1, 1),
       "2025-06-13T00:00:00Z"},
      {"next Friday the 13th", with(midnight_on({13}), [](CronFieldSets& s) { s.days_of_week = {6}; }),
       at(2025, 6, 13), "2026-02-13T00:00:00Z"},
      {"day of week 1 is Sunday", with(CronFieldSets::all(), [](CronFieldSets& s) { s.days_of_week = {1}; }),
       at(2025, 3, 1, 12), "2025-03-02T00:00:00Z"},
      {"day of week 7 is Saturday", with(CronFieldSets::all(), [](CronFieldSets& s) { s.days_of_week = {7}; }),
       at(2025, 3, 2), "2025-03-08T00:00:00Z"},
      {"the start time itself is not a result",
       with(CronFieldSets::all(), [](CronFieldSets& s) { s.seconds = {0}; s.minutes = {30}; s.hours = {8}; }),
       at(2025, 3, 1, 8, 30), "2025-03-02T08:30:00Z"},
      {"a nanosecond past is not a result either",
       with(CronFieldSets::all(), [](CronFieldSets& s) { s.seconds = {0}; s.minutes = {30}; s.hours = {8}; }),
       at(2025, 3, 1, 8, 29, 59, 999'999'999), "2025-03-01T08:30:00Z"},
      {"later in the same minute", with(CronFieldSets::all(), [](CronFieldSets& s) { s.seconds = {15, 45}; }),
       at(2025, 3, 1, 8, 30, 20), "2025-03-01T08:30:45Z"},
      {"later minute resets seconds", with(CronFieldSets::all(), [](CronFieldSets& s) { s.seconds = {15, 45}; }),
       at(2025, 3, 1, 8, 30, 50), "2025-03-01T08:31:15Z"},
      {"only one year", with(midnight_on({1}, {1}), [](CronFieldSets& s) { s.years = {2030}; }), at(2025, 6, 1),
       "2030-01-01T00:00:00Z"},
      {"that year is past", with(midnight_on({1}, {1}), [](CronFieldSets& s) { s.years = {2030}; }),
       at(2030, 1, 1), "none"},
      {"last second of the range", with(CronFieldSets::all(), [](CronFieldSets& s) { s.years = {2100}; s.months = {12}; s.days_of_month = {31}; s.hours = {23}; s.minutes = {59}; s.seconds = {59}; }),
       at(1970, 1, 1), "2100-12-31T23:59:59Z"},
      {"empty set", with(CronFieldSets::all(), [](CronFieldSets& s) { s.minutes = {}; }), at(2025, 1, 1), "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(schedule(c.sets).after(c.from)), c.next) << c.name;
  }
}

TEST(CronSchedule, OutOfRangeValuesAreRefused) {
  auto refuse = [](auto change) {
    CronFieldSets sets = CronFieldSets::all();
    change(sets);
    return !CronSchedule::from_sets(sets).has_value();
  };
  EXPECT_TRUE(refuse([](CronFieldSets& s) { s.seconds.push_back(60); }));
  EXPECT_TRUE(refuse([](CronFieldSets& s) { s.minutes.push_back(-1); }));
  EXPECT_TRUE(refuse([](CronFieldSets& s) { s.hours.push_back(24); }));
  EXPECT_TRUE(refuse([](CronFieldSets& s) { s.days_of_month.push_back(0); }));
  EXPECT_TRUE(refuse([](CronFieldSets& s) { s.days_of_month.push_back(32); }));
  EXPECT_TRUE(refuse([](CronFieldSets& s) { s.months.push_back(13); }));
  EXPECT_TRUE(refuse([](CronFieldSets& s) { s.days_of_week.push_back(0); }));
  EXPECT_TRUE(refuse([](CronFieldSets& s) { s.days_of_week.push_back(8); }));
  EXPECT_TRUE(refuse([](CronFieldSets& s) { s.years.push_back(1969); }));
  EXPECT_TRUE(refuse([](CronFieldSets& s) { s.years.push_back(2101); }));
  EXPECT_FALSE(refuse([](CronFieldSets& s) { s.seconds.push_back(59); }));
}

// A linear scan over whole seconds, skipping days, hours and minutes that cannot match.
std::optional<UtcDateTime> scan_after(const CronFieldSets& sets, UtcDateTime from, sys_seconds limit) {
  auto in = [](const std::vector<int>& values, int v) { return std::find(values.begin(), values.end(), v) != values.end(); };
  for (sys_seconds t = floor<seconds>(from) + seconds{1}; t < limit;) {
    const sys_days day_start = floor<days>(t);
    const year_month_day date{day_start};
    const int dow = static_cast<int>(weekday{day_start}.c_encoding()) + 1;
    if (!in(sets.years, static_cast<int>(date.year())) || !in(sets.months, static_cast<int>(unsigned(date.month()))) ||
        !in(sets.days_of_month, static_cast<int>(unsigned(date.day()))) || !in(sets.days_of_week, dow)) {
      t = sys_seconds{day_start + days{1}};
      continue;
    }
    const hh_mm_ss clock{t - day_start};
    if (!in(sets.hours, static_cast<int>(clock.hours().count()))) {
      t = floor<hours>(t) + hours{1};
    } else if (!in(sets.minutes, static_cast<int>(clock.minutes().count()))) {
      t = floor<minutes>(t) + minutes{1};
    } else if (!in(sets.seconds, static_cast<int>(clock.seconds().count()))) {
      t += seconds{1};
    } else {
      return UtcDateTime{t};
    }
  }
  return std::nullopt;
}

TEST(CronSchedule, AgreesWithALinearScan) {
  std::mt19937 rng(20250301);
  auto subset = [&](int from, int to, double keep) {
    std::vector<int> values;
    std::bernoulli_distribution pick(keep);
    for (int v = from; v <= to; ++v) {
      if (pick(rng)) values.push_back(v);
    }
    if (values.empty()) values.push_back(from + static_cast<int>(rng() % static_cast<unsigned>(to - from + 1)));
    return values;
  };
  std::uniform_int_distribution<std::int64_t> start(at(2020, 1, 1).time_since_epoch().count(),
                                                    at(2030, 1, 1).time_since_epoch().count());
  // Sparse schedules move across days and years; dense ones carry within the minute and hour.
  for (int i = 0; i < 300; ++i) {
    const double clock_density = i % 2 == 0 ? 0.1 : 0.8;
    const double day_density = i % 2 == 0 ? 0.5 : 0.9;
    CronFieldSets sets{subset(0, 59, clock_density), subset(0, 59, clock_density), subset(0, 23, 2 * clock_density),
                       subset(1, 31, day_density),   subset(1, 12, day_density),   subset(1, 7, day_density),
                       subset(1970, 2100, 0.6)};
    const UtcDateTime from{nanoseconds{start(rng)}};
    const auto expected = scan_after(sets, from, sys_seconds{sys_days{year{2101} / 1 / 1}});
    EXPECT_EQ(text(schedule(sets).after(from)), text(expected)) << i << " from " << date_time_debug(from);
  }
}

TEST(CronSchedule, SchedulesWithoutTimesAnswerNone) {
  using Field = std::vector<int> CronFieldSets::*;
  const Field fields[] = {&CronFieldSets::seconds,       &CronFieldSets::minutes, &CronFieldSets::hours,
                          &CronFieldSets::days_of_month, &CronFieldSets::months,  &CronFieldSets::days_of_week,
                          &CronFieldSets::years};
  const UtcDateTime from = at(2025, 3, 1);
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    CronFieldSets sets = CronFieldSets::all();
    (sets.*fields[i]).clear();
    EXPECT_FALSE(schedule(sets).after(from).has_value()) << "field " << i;
  }
  struct Case {
    const char* what;
    std::vector<int> days_of_month, months, years;
  };
  const Case impossible[] = {
      {"30 February", {30, 31}, {2}, {}},
      {"31 April, June, September, November", {31}, {4, 6, 9, 11}, {}},
      {"only past years", {}, {}, {1970, 2024}},
  };
  for (const auto& c : impossible) {
    CronFieldSets sets = CronFieldSets::all();
    if (!c.days_of_month.empty()) sets.days_of_month = c.days_of_month;
    if (!c.months.empty()) sets.months = c.months;
    if (!c.years.empty()) sets.years = c.years;
    EXPECT_FALSE(schedule(sets).after(from).has_value()) << c.what;
  }
  // The last second there is has nothing after it.
  EXPECT_FALSE(schedule(CronFieldSets::all()).after(UtcDateTime{sys_days{year{2100} / 12 / 31}} + 86399s));
}

TEST(CronSchedule, DebugForm) {
  CronFieldSets sets = CronFieldSets::all();
  sets.seconds = {0};
  sets.minutes = {30, 0, 15, 16, 17};
  sets.days_of_week = {};
  EXPECT_EQ(schedule(sets).debug(),
            "CronSchedule { seconds: 0, minutes: 0,15-17,30, hours: 0-23, days_of_month: 1-31, months: 1-12, "
            "days_of_week: none, years: 1970-2100 }");
}

TEST(DateTime, DebugForm) {
  EXPECT_EQ(date_time_debug(at(2025, 3, 1, 8, 30)), "2025-03-01T08:30:00Z");
  EXPECT_EQ(date_time_debug(at(2025, 3, 1, 8, 30, 0, 250'000'000)), "2025-03-01T08:30:00.250Z");
  EXPECT_EQ(date_time_debug(at(2025, 3, 1, 8, 30, 0, 1'000)), "2025-03-01T08:30:00.000001Z");
  EXPECT_EQ(date_time_debug(at(2025, 3, 1, 8, 30, 0, 120'000)), "2025-03-01T08:30:00.000120Z");
  EXPECT_EQ(date_time_debug(at(2025, 3, 1, 8, 30, 0, 1)), "2025-03-01T08:30:00.000000001Z");
  EXPECT_EQ(date_time_debug(at(1970, 1, 1)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(date_time_debug(at(1969, 12, 31, 23, 59, 59, 500'000'000)), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(date_time_debug(at(2100, 12, 31, 23, 59, 59)), "2100-12-31T23:59:59Z");
}

}  // namespace
}  // namespace tallowbrine
