#include "tasks/cron_schedule.h"

#include <chrono>

#include <fmt/format.h>

namespace tallowbrine {
namespace {

using namespace std::chrono;

template <std::size_t N>
bool fill(std::bitset<N>& bits, const std::vector<int>& values, int min, int max, int offset = 0) {
  for (int v : values) {
    if (v < min || v > max) return false;
    bits.set(static_cast<std::size_t>(v - offset));
  }
  return true;
}

template <std::size_t N>
std::string field_debug(const std::bitset<N>& bits, int offset = 0) {
  std::string out;
  std::size_t i = 0;
  while (i < N) {
    if (!bits.test(i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end + 1 < N && bits.test(end + 1)) ++end;
    if (!out.empty()) out += ',';
    out += end == i ? fmt::format("{}", i + offset) : fmt::format("{}-{}", i + offset, end + offset);
    i = end + 1;
  }
  return out.empty() ? "none" : out;
}

// 1 for Sunday to 7 for Saturday.
unsigned cron_weekday(const year_month_day& date) { return weekday{sys_days{date}}.c_encoding() + 1; }

// The smallest allowed value (bit) at or above `from`, or -1 when there is none.
template <std::size_t N>
int next_value(const std::bitset<N>& bits, int from) {
  if (from < 0) from = 0;
  if (static_cast<std::size_t>(from) >= N) return -1;
  const std::size_t found = from == 0 ? bits._Find_first() : bits._Find_next(static_cast<std::size_t>(from - 1));
  return found < N ? static_cast<int>(found) : -1;
}

unsigned days_in_month(int y, unsigned m) {
  return static_cast<unsigned>(year_month_day_last{year{y} / month{m} / last}.day());
}

}  // namespace

CronFieldSets CronFieldSets::all() {
  auto range = [](int from, int to) {
    std::vector<int> values;
    for (int v = from; v <= to; ++v) values.push_back(v);
    return values;
  };
  return CronFieldSets{range(0, 59), range(0, 59), range(0, 23), range(1, 31),
                       range(1, 12), range(1, 7),  range(kCronFirstYear, kCronLastYear)};
}

std::optional<CronSchedule> CronSchedule::from_sets(const CronFieldSets& sets) {
  CronSchedule s;
  if (!fill(s.seconds_, sets.seconds, 0, 59) || !fill(s.minutes_, sets.minutes, 0, 59) ||
      !fill(s.hours_, sets.hours, 0, 23) || !fill(s.days_of_month_, sets.days_of_month, 1, 31) ||
      !fill(s.months_, sets.months, 1, 12) || !fill(s.days_of_week_, sets.days_of_week, 1, 7) ||
      !fill(s.years_, sets.years, kCronFirstYear, kCronLastYear, kCronFirstYear)) {
    return std::nullopt;
  }
  return s;
}

std::optional<UtcDateTime> CronSchedule::after(UtcDateTime time) const {
  // A field without values allows no time at all.
  if (seconds_.none() || minutes_.none() || hours_.none() || days_of_month_.none() || months_.none() ||
      days_of_week_.none() || years_.none()) {
    return std::nullopt;
  }
  // The first whole second strictly after `time`.
  sys_seconds start = floor<seconds>(time) + seconds{1};
  const sys_seconds first{sys_days{year{kCronFirstYear} / January / 1}};
  if (start < first) start = first;

  const sys_days start_day = floor<days>(start);
  const year_month_day start_date{start_day};
  const hh_mm_ss start_clock{start - start_day};
  const int start_year = static_cast<int>(start_date.year());
  if (start_year > kCronLastYear) return std::nullopt;
  const int start_month = static_cast<int>(static_cast<unsigned>(start_date.month()));
  const int start_dom = static_cast<int>(static_cast<unsigned>(start_date.day()));
  const int start_hour = static_cast<int>(start_clock.hours().count());
  const int start_minute = static_cast<int>(start_clock.minutes().count());
  const int start_second = static_cast<int>(start_clock.seconds().count());

  // Field by field, largest first, each jumping straight to its next allowed value. A field
  // starts at the start time's value only while every larger field still equals the start
  // time's; once a larger field has moved on, it starts at its smallest value. Every field
  // has a value, so below the day a search only fails when the start's own value is past
  // the last allowed one, and the next larger unit takes over: the whole search visits at
  // most every day up to 2100, and usually a handful of values.
  for (int y = next_value(years_, start_year - kCronFirstYear); y >= 0; y = next_value(years_, y + 1)) {
    const int yr = y + kCronFirstYear;
    const bool same_year = yr == start_year;
    for (int mo = next_value(months_, same_year ? start_month : 1); mo >= 0; mo = next_value(months_, mo + 1)) {
      const bool same_month = same_year && mo == start_month;
      const int last_day = static_cast<int>(days_in_month(yr, static_cast<unsigned>(mo)));
      for (int d = next_value(days_of_month_, same_month ? start_dom : 1); d >= 0 && d <= last_day;
           d = next_value(days_of_month_, d + 1)) {
        const year_month_day date{year{yr}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
        if (!days_of_week_.test(cron_weekday(date))) continue;
        const bool same_day = same_month && d == start_dom;
        for (int h = next_value(hours_, same_day ? start_hour : 0); h >= 0; h = next_value(hours_, h + 1)) {
          const bool same_hour = same_day && h == start_hour;
          for (int mi = next_value(minutes_, same_hour ? start_minute : 0); mi >= 0; mi = next_value(minutes_, mi + 1)) {
            const bool same_minute = same_hour && mi == start_minute;
            const int s = next_value(seconds_, same_minute ? start_second : 0);
            if (s >= 0) return UtcDateTime{sys_days{date} + hours{h} + minutes{mi} + seconds{s}};
          }
        }
      }
    }
  }
  return std::nullopt;
}

std::string CronSchedule::debug() const {
  return fmt::format(
      "CronSchedule {{ seconds: {}, minutes: {}, hours: {}, days_of_month: {}, months: {}, days_of_week: {}, "
      "years: {} }}",
      field_debug(seconds_), field_debug(minutes_), field_debug(hours_), field_debug(days_of_month_),
      field_debug(months_), field_debug(days_of_week_), field_debug(years_, kCronFirstYear));
}

}  // namespace tallowbrine
