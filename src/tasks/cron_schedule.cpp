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
  // The first whole second strictly after `time`.
  sys_seconds start = floor<seconds>(time) + seconds{1};
  const sys_seconds first{sys_days{year{kCronFirstYear} / January / 1}};
  if (start < first) start = first;

  const sys_days start_day = floor<days>(start);
  const year_month_day start_date{start_day};
  const hh_mm_ss start_clock{start - start_day};
  const int start_year = static_cast<int>(start_date.year());
  if (start_year > kCronLastYear) return std::nullopt;

  // Each field starts at the start time's value only while every larger field still equals
  // the start time's; once a larger field has moved on, it starts at its smallest value.
  for (int y = start_year; y <= kCronLastYear; ++y) {
    if (!years_.test(static_cast<std::size_t>(y - kCronFirstYear))) continue;
    const bool same_year = y == start_year;
    for (unsigned mo = same_year ? static_cast<unsigned>(start_date.month()) : 1; mo <= 12; ++mo) {
      if (!months_.test(mo)) continue;
      const bool same_month = same_year && mo == static_cast<unsigned>(start_date.month());
      const unsigned last_day = days_in_month(y, mo);
      for (unsigned d = same_month ? static_cast<unsigned>(start_date.day()) : 1; d <= last_day; ++d) {
        const year_month_day date{year{y}, month{mo}, day{d}};
        if (!days_of_month_.test(d) || !days_of_week_.test(cron_weekday(date))) continue;
        const bool same_day = same_month && d == static_cast<unsigned>(start_date.day());
        for (int h = same_day ? static_cast<int>(start_clock.hours().count()) : 0; h < 24; ++h) {
          if (!hours_.test(static_cast<std::size_t>(h))) continue;
          const bool same_hour = same_day && h == start_clock.hours().count();
          for (int mi = same_hour ? static_cast<int>(start_clock.minutes().count()) : 0; mi < 60; ++mi) {
            if (!minutes_.test(static_cast<std::size_t>(mi))) continue;
            const bool same_minute = same_hour && mi == start_clock.minutes().count();
            for (int s = same_minute ? static_cast<int>(start_clock.seconds().count()) : 0; s < 60; ++s) {
              if (!seconds_.test(static_cast<std::size_t>(s))) continue;
              return UtcDateTime{sys_days{date} + hours{h} + minutes{mi} + seconds{s}};
            }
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
