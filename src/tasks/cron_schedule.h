#pragma once
// The cron schedule of a scheduled fetch: one set of allowed values per field.
//
//   seconds 0-59, minutes 0-59, hours 0-23, days of month 1-31, months 1-12,
//   days of week 1 (Sunday) to 7 (Saturday), years 1970-2100.
//
// A time belongs to the schedule when each of its components is in its field's set, the day
// of the month and the day of the week both. Dates that do not exist (30 February) are
// skipped, and every time of the schedule falls on a whole second.
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tasks/date_time.h"

namespace tallowbrine {

inline constexpr int kCronFirstYear = 1970;
inline constexpr int kCronLastYear = 2100;

// The allowed values of each field, as plain lists (order and repeats do not matter).
struct CronFieldSets {
  std::vector<int> seconds;
  std::vector<int> minutes;
  std::vector<int> hours;
  std::vector<int> days_of_month;
  std::vector<int> months;
  std::vector<int> days_of_week;
  std::vector<int> years;

  // Every value of every field: a schedule of every second.
  static CronFieldSets all();
};

class CronSchedule {
 public:
  // None when a value lies outside its field's range. An empty set is allowed and gives a
  // schedule without times.
  static std::optional<CronSchedule> from_sets(const CronFieldSets& sets);

  // The first time of the schedule strictly after `time`, or none when there is none up to
  // the end of 2100.
  std::optional<UtcDateTime> after(UtcDateTime time) const;

  // CronSchedule { seconds: 0, minutes: 0,30, hours: 0-23, ... }, runs of values as ranges.
  std::string debug() const;

 private:
  // Bit v is value v (years: bit y - 1970); bits outside the range are never set.
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;
  std::bitset<13> months_;
  std::bitset<8> days_of_week_;
  std::bitset<kCronLastYear - kCronFirstYear + 1> years_;
};

}  // namespace tallowbrine
