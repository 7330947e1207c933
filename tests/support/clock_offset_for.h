// The board clock offset, in seconds from the host's clock now, that makes
// the device's local wall clock read a given date and time. Tests of the
// paths that set the clock (the web front end's commit, the interlock
// configuration record) compare it with the offset the board recorded.
#ifndef TESTS_SUPPORT_CLOCK_OFFSET_FOR_H_
#define TESTS_SUPPORT_CLOCK_OFFSET_FOR_H_

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

// The time a local date and time means in the process's zone, converted as
// the device converts it: month 1-12, daylight saving taken as it stands
// now.
inline time_t DeviceLocalTime(int year, int month, int day, int hour, int minute) {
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
  return mktime(&local);
}

// Month 1-12. Daylight saving is taken as it stands now, as the device's
// own conversion of a local time does. The result is taken a moment after
// the device set its clock: compare with an allowance for that moment.
inline long long ClockOffsetFor(int year, int month, int day, int hour, int minute) {
  const time_t now = std::time(nullptr);
  return static_cast<long long>(DeviceLocalTime(year, month, day, hour, minute)) - static_cast<long long>(now);
}

// The clock request ("date -u YYYY.MM.DD-hh:mm:ss", as the executor logs
// it) that a local date and time in `zone` (a name below
// /usr/share/zoneinfo) means to a device whose zone it is. The process's
// own zone is borrowed for the conversion and given back.
inline std::string DateRequestFor(const char* zone, int year, int month, int day, int hour, int minute) {
  const char* own = std::getenv("TZ");
  const std::string kept = own != nullptr ? own : "";
  setenv("TZ", (std::string(":/usr/share/zoneinfo/") + zone).c_str(), 1);
  tzset();
  const time_t when = DeviceLocalTime(year, month, day, hour, minute);
  if (own != nullptr) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  std::tm utc = {};
  gmtime_r(&when, &utc);
  char text[64];
  std::snprintf(text, sizeof(text), "date -u %04d.%02d.%02d-%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

#endif  // TESTS_SUPPORT_CLOCK_OFFSET_FOR_H_
