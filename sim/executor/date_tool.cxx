/*
 * Plays date on the board. The zone is set through TZ and the options are read; then either the
 * board's current time is printed, or a time is parsed, handed to HostEffects::SetWallClock and
 * printed. ParseDateToSet tries its forms in a fixed order: "@SECONDS", the all-digit form, full
 * dates, then a time of day today. Every form but "@SECONDS" is read as local time through mktime,
 * so the TZ in force at the call decides the zone; that is why -u sets UTC before parsing.
 */
#include "sim/executor/date_tool.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host_effects.h"

namespace {

constexpr char kDefaultFormat[] = "%a %b %e %H:%M:%S %Z %Y";
constexpr char kRfc2822Format[] = "%a, %d %b %Y %H:%M:%S %z";

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// MMDDhhmm[[CC]YY][.ss]: digits, at most one dot followed by digits.
bool IsDigitsForm(const std::string& text) {
  // An empty text fails, since AllDigits rejects the empty string; only the first dot splits, so
  // "0101.00.00" fails on "00.00".
  const size_t dot = text.find('.');
  return AllDigits(text.substr(0, dot)) && (dot == std::string::npos || AllDigits(text.substr(dot + 1)));
}

// strptime that must consume the whole text.
bool ParseWhole(const std::string& text, const char* format, struct tm* value) {
  const char* end = strptime(text.c_str(), format, value);
  return end != nullptr && *end == '\0';
}

std::optional<time_t> FromLocal(struct tm value) {
  // -1 lets mktime pick daylight saving for that date; out-of-range fields are normalised, not
  // refused.
  value.tm_isdst = -1;
  const time_t result = mktime(&value);
  if (result == static_cast<time_t>(-1)) return std::nullopt;
  return result;
}

// MMDDhhmm[[CC]YY][.ss]
std::optional<time_t> ParseDigits(const std::string& text, time_t now) {
  std::string digits = text;
  int seconds = 0;
  const size_t dot = text.find('.');
  if (dot != std::string::npos) {
    const std::string ss = text.substr(dot + 1);
    if (ss.size() != 2 || !AllDigits(ss)) return std::nullopt;
    seconds = std::atoi(ss.c_str());
    digits = text.substr(0, dot);
  }
  // Lengths 8, 10 and 12 mean MMDDhhmm alone, with YY, or with CCYY; a seconds part must be
  // exactly two digits.
  if (!AllDigits(digits) || (digits.size() != 8 && digits.size() != 10 && digits.size() != 12)) {
    return std::nullopt;
  }
  struct tm value;
  localtime_r(&now, &value);
  auto field = [&digits](size_t at) { return (digits[at] - '0') * 10 + (digits[at + 1] - '0'); };
  value.tm_mon = field(0) - 1;
  value.tm_mday = field(2);
  value.tm_hour = field(4);
  value.tm_min = field(6);
  value.tm_sec = seconds;
  // YY gives tm_year 100 + YY, that is 20YY; CCYY gives CC * 100 + YY - 1900.
  if (digits.size() == 10) value.tm_year = 100 + field(8);
  if (digits.size() == 12) value.tm_year = field(8) * 100 + field(10) - 1900;
  // Day 31 passes for every month and mktime rolls it over, so 0431 gives the first of May; second
  // 60 is accepted too.
  if (value.tm_mon > 11 || value.tm_mday < 1 || value.tm_mday > 31 || value.tm_hour > 23 || value.tm_min > 59 ||
      seconds > 60) {
    return std::nullopt;
  }
  return FromLocal(value);
}

// The board's zone: the link the device keeps under its root.
void UseBoardZone(const std::string& root) {
  const std::string zone = root + "/tmp/localtime";
  struct stat info;
  if (stat(zone.c_str(), &info) == 0) {
    // A ':' prefix makes glibc read TZ as the path of a zone file; without the board's link the
    // time is shown in UTC.
    setenv("TZ", (":" + zone).c_str(), 1);
  } else {
    setenv("TZ", "UTC0", 1);
  }
  tzset();
}

}  // namespace

std::optional<time_t> ParseDateToSet(const std::string& text, time_t now) {
  // Fewer than 16 characters leaves at most 14 digits, which strtoll reads without overflow; no
  // sign is accepted.
  if (text.size() > 1 && text[0] == '@' && AllDigits(text.substr(1)) && text.size() < 16) {
    return static_cast<time_t>(std::strtoll(text.c_str() + 1, nullptr, 10));
  }
  if (IsDigitsForm(text)) return ParseDigits(text, now);
  static const char* const kDateForms[] = {
      "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M",
      "%Y.%m.%d-%H:%M:%S", "%Y.%m.%d-%H:%M", "%Y-%m-%d",
  };
  for (const char* form : kDateForms) {
    // A zeroed tm makes a missing time midnight.
    struct tm value = {};
    if (ParseWhole(text, form, &value)) return FromLocal(value);
  }
  static const char* const kTimeForms[] = {"%H:%M:%S", "%H:%M"};
  for (const char* form : kTimeForms) {
    struct tm value;
    localtime_r(&now, &value);
    // The date comes from now; seconds stay zero when the form has none.
    value.tm_sec = 0;
    if (ParseWhole(text, form, &value)) return FromLocal(value);
  }
  return std::nullopt;
}

int DateTool(const ToolCall& call) {
  UseBoardZone(call.root);
  std::optional<std::string> setText;
  std::string format = kDefaultFormat;
  bool utc = false;
  const auto& args = call.args;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Options are read left to right: a later -R or +FORMAT replaces an earlier format, and a
    // second bare argument or an unknown one ends with status 1.
    if (arg == "-s" || arg == "--set") {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "date: option requires an argument -- 's'\n");
        return 1;
      }
      setText = args[++i];
    } else if (arg.compare(0, 6, "--set=") == 0) {
      setText = arg.substr(6);
    } else if (arg == "-u" || arg == "--utc" || arg == "--universal") {
      utc = true;
    } else if (arg == "-R" || arg == "--rfc-2822" || arg == "--rfc-email") {
      format = kRfc2822Format;
    } else if (!arg.empty() && arg[0] == '+') {
      format = arg.substr(1);
    } else if (!setText && !arg.empty() && arg[0] != '-') {
      // busybox takes a time to set as the last argument, in any of its forms.
      setText = arg;
    } else {
      std::fprintf(stderr, "date: invalid argument '%s'\n", arg.c_str());
      return 1;
    }
  }

  time_t now = std::chrono::system_clock::to_time_t(HostEffects::BoardNow());
  if (setText) {
    if (utc) {
      setenv("TZ", "UTC0", 1);
      tzset();
    }
    const auto when = ParseDateToSet(*setText, now);
    if (!when) {
      std::fprintf(stderr, "date: invalid date '%s'\n", setText->c_str());
      return 1;
    }
    if (!HostEffects::SetWallClock(std::chrono::system_clock::from_time_t(*when))) {
      std::fprintf(stderr, "date: cannot set date: Operation not permitted\n");
      return 1;
    }
    // After a set, the printed time is the value just set, not a fresh reading.
    now = *when;
  }
  struct tm value;
  if (utc) {
    gmtime_r(&now, &value);
  } else {
    localtime_r(&now, &value);
  }
  char text[512] = {};
  // strftime gives 0 when the text does not fit in 512 bytes or is empty, and an empty line is
  // printed then.
  if (!format.empty() && std::strftime(text, sizeof(text), format.c_str(), &value) == 0) text[0] = '\0';
  std::printf("%s\n", text);
  return 0;
}
