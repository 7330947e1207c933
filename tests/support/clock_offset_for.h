// The board clock offset, in seconds from the host's clock now, that makes
// the device's local wall clock read a given date and time. Tests of the
// paths that set the clock (the web front end's commit, the interlock
// configuration record) compare it with the offset the board recorded.
#ifndef TESTS_SUPPORT_CLOCK_OFFSET_FOR_H_
#define TESTS_SUPPORT_CLOCK_OFFSET_FOR_H_

#include <ctime>

// Month 1-12. Daylight saving is taken as it stands now, as the device's
// own conversion of a local time does. The result is taken a moment after
// the device set its clock: compare with an allowance for that moment.
inline long long ClockOffsetFor(int year, int month, int day, int hour, int minute) {
  std::tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  const time_t now = std::time(nullptr);
  std::tm current = {};
  localtime_r(&now, &current);
  local.tm_isdst = current.tm_isdst;
  return static_cast<long long>(mktime(&local)) - static_cast<long long>(now);
}

#endif  // TESTS_SUPPORT_CLOCK_OFFSET_FOR_H_
