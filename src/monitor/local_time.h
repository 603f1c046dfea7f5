#pragma once
// Calendar arithmetic in the monitor's fixed time zone, UTC+8 (reported as
// "Asia/Shanghai"): day boundaries of the details period, dates of daily
// results and the time stamps of exports.

#include <cstdint>
#include <string>

namespace harbrook::monitor {

inline constexpr int64_t kUtcOffsetSeconds = 8 * 3600;

// Midnight (UTC+8) of the day holding `now`, minus (days - 1) days, in seconds.
int64_t period_start_seconds(double now, int days);
// "%Y-%m-%d" of a millisecond time in UTC+8.
std::string local_date(int64_t milliseconds);
// ISO 8601 date-time in UTC+8 ending in "+08:00", with six fractional digits
// when the microseconds are not zero ("2025-03-01T09:30:00.250000+08:00").
std::string local_iso_time(double seconds);

}  // namespace harbrook::monitor
