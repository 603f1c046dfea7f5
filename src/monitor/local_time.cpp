/*
 * Shifts epoch times by the fixed offset and then cuts them at multiples of 86400 seconds, so no
 * time-zone database is consulted. Day and second boundaries go through floor_div, which keeps
 * times before 1970 on the right day.
 */
#include "monitor/local_time.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace harbrook::monitor {
namespace {

// Rounds towards minus infinity, where C++ division truncates towards zero: -1 / 86400 gives 0
// with remainder -1, so the result becomes -1, the day before the epoch.
int64_t floor_div(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
  return quotient;
}

std::chrono::year_month_day civil_day(int64_t local_seconds) {
  return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(floor_div(local_seconds, 86400))));
}

}  // namespace

int64_t period_start_seconds(double now, int days) {
  const int64_t local = static_cast<int64_t>(std::floor(now)) + kUtcOffsetSeconds;
  // For now = 0 the local time is 28800, its day starts at local 0, and taking the offset off
  // again gives -28800.
  const int64_t midnight = floor_div(local, 86400) * 86400 - kUtcOffsetSeconds;
  return midnight - static_cast<int64_t>(days - 1) * 86400;
}

std::string local_date(int64_t milliseconds) {
  const auto day = civil_day(floor_div(milliseconds, 1000) + kUtcOffsetSeconds);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

std::string local_iso_time(double seconds) {
  // Rounding once to whole microseconds lets a fraction close to 1 carry into the seconds. -0.25
  // splits into whole -1 and fraction 750000.
  const int64_t micros = std::llround(seconds * 1e6);
  const int64_t whole = floor_div(micros, 1000000);
  const int64_t fraction = micros - whole * 1000000;
  const int64_t local = whole + kUtcOffsetSeconds;
  const auto day = civil_day(local);
  const int64_t in_day = local - floor_div(local, 86400) * 86400;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()), static_cast<int>(in_day / 3600),
                static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
  std::string out = text;
  if (fraction != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
    out += text;
  }
  return out + "+08:00";
}

}  // namespace harbrook::monitor
