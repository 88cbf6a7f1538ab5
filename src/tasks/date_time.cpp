/*
 * Reads the system clock as a UTC time and renders such a time as text, split into a calendar day
 * and the time since its midnight.
 */
#include "tasks/date_time.h"

#include <fmt/format.h>

namespace tallowbrine {

UtcDateTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string date_time_debug(UtcDateTime time) {
  using namespace std::chrono;
  // Rounds toward the past, so the time of day stays non-negative before 1970: one second before
  // the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<nanoseconds>(time - day)};
  const int y = static_cast<int>(date.year());
  // Years outside 0..9999 carry their sign and at least four digits.
  const std::string year = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
  std::string text = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(date.month()),
                                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                                 clock.seconds().count());
  const auto nanos = clock.subseconds().count();
  if (nanos != 0) {
    // Tries the coarsest unit first: 250'000'000 gives .250, 250'000 gives .000250 and 1'500 needs
    // all nine digits, .000001500.
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  text += 'Z';
  return text;
}

}  // namespace tallowbrine
