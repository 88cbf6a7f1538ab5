#pragma once
// UTC date-times of the scheduled fetch, at nanosecond resolution, and their debug form.
#include <chrono>
#include <string>

namespace tallowbrine {

using UtcDateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The calendar clock, now.
UtcDateTime utc_now();

// ISO 8601 extended form in UTC: 2025-03-01T08:30:00Z, with a fraction only when the
// nanoseconds are not zero (3, 6 or 9 digits, the fewest that are exact): 08:30:00.250Z.
std::string date_time_debug(UtcDateTime time);

}  // namespace tallowbrine
