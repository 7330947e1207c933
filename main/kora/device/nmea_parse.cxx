/*
 * Parses one NMEA sentence into a running record and returns a mask of the record parts it set.
 * nmea_parse checks the length and an optional checksum, then copies the text and cuts it at '*'
 * or the first control character. It splits the copy into fields at commas and picks a handler
 * from the sentence table by tag. Handlers read fields by position and update one shared
 * nmea_record: the calendar, which time-of-day and date sentences fill in separate calls, fix
 * status and mode, position, and the satellite table that GSV builds over several sentences.
 * nmea_clear gives the starting state.
 */
#include "main/kora/device/nmea_parse.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "main/kora/base/text_copy.h"

namespace {

// There is one more field than there are commas, and a sentence has at most NMEA_MAX_SENTENCE
// characters, so splitting never overruns field.
constexpr size_t kMaxFields = NMEA_MAX_SENTENCE + 1;
// Numbers from a sentence are clamped to this magnitude (no overflow in the
// calendar arithmetic).
constexpr long kIntLimit = 1000000;

// A writable copy of the sentence. Each field pointer points into text, where every comma has
// become a terminator, and count is the number of real fields.
struct Sentence {
  char text[NMEA_MAX_SENTENCE + 1];
  const char* field[kMaxFields];
  int count;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A checksum after '*' must match the XOR of the characters between '$'
// and '*'; a sentence without one is taken as it is.
bool ChecksumOk(const char* sentence, size_t length) {
  const char* star = static_cast<const char*>(std::memchr(sentence, '*', length));
  if (star == nullptr) return true;
  const size_t at = static_cast<size_t>(star - sentence);
  // The two hex digits must follow the star, so "$A*4" (length 4, star at 2) fails.
  if (at + 2 >= length) return false;
  const int high = HexDigit(star[1]);
  const int low = HexDigit(star[2]);
  if (high < 0 || low < 0) return false;
  uint8_t sum = 0;
  // Example: for "$A*41" the XOR covers only 'A', which is 0x41, and the digits read 4 x 16 + 1 =
  // 65 = 0x41, so the sentence passes.
  for (const char* p = sentence[0] == '$' ? sentence + 1 : sentence; p < star; ++p) sum ^= static_cast<uint8_t>(*p);
  return sum == static_cast<uint8_t>(high * 16 + low);
}

// Plain decimal text: [+-]digits[.digits]. Anything else (empty, letters,
// exponents, "nan") reads as 0, as the C library's atof reads garbage.
double Number(const char* text) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  double value = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    digits = true;
  }
  if (*p == '.') {
    double scale = 0.1;
    for (++p; *p >= '0' && *p <= '9'; ++p, scale *= 0.1) {
      value += (*p - '0') * scale;
      digits = true;
    }
  }
  // Trailing text voids the whole number: "12.5x" and "." read 0, while "-0.5" reads -0.5.
  if (!digits || *p != '\0') return 0;
  return negative ? -value : value;
}

// Leading decimal integer ("%d"-like), clamped; false when there is none.
bool ReadInt(const char* text, int* out) {
  const char* p = text;
  while (*p == ' ') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Digits stop accumulating once the value reaches the limit. "12345678" gives 1234567 after
    // seven digits and is then clamped to 1000000.
    if (value < kIntLimit) value = value * 10 + (*p - '0');
  }
  if (value > kIntLimit) value = kIntLimit;
  *out = static_cast<int>(negative ? -value : value);
  return true;
}

int Int(const char* text) {
  int value = 0;
  return ReadInt(text, &value) ? value : 0;
}

bool TwoDigits(const char* p, int* out) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  *out = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

// The fix time from the calendar, with the new-cycle bit when it moved.
unsigned FixTime(nmea_record& r) {
  // mkgmtime gives whole seconds and subseconds adds the fraction. last_time keeps the previous
  // fix time, so when several sentences of one cycle carry the same time, the cycle start is
  // reported only once.
  r.fix_time = static_cast<double>(mkgmtime(r.date)) + r.subseconds;
  unsigned mask = NMEA_TIME_SET;
  if (r.fix_time != r.last_time) {
    r.last_time = r.fix_time;
    mask |= NMEA_CYCLE_START_SET;
  }
  return mask;
}

// hhmmss.sss: the time of day, the fix time when the year is known. In an
// undated sentence an hour below the previous one means midnight passed;
// a dated sentence has set the day itself.
unsigned TimeOfDay(const char* field, nmea_record& r, bool dated) {
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (std::strlen(field) < 6 || !TwoDigits(field, &hour) || !TwoDigits(field + 2, &minute) ||
      !TwoDigits(field + 4, &second)) {
    return 0;
  }
  // Example: after 23:59:59, a GGA at 00:00:00 moves tm_mday from 14 to 15. mkgmtime accepts day
  // numbers past the end of the month.
  if (!dated && hour < r.date.tm_hour) ++r.date.tm_mday;
  r.date.tm_hour = hour;
  r.date.tm_min = minute;
  r.date.tm_sec = second;
  // "123519.25" gives Number("19.25") - 19 = 0.25.
  r.subseconds = Number(field + 4) - second;
  // tm_year 0, as nmea_clear leaves it, is taken as no date seen yet, so only the time of day is
  // kept.
  if (r.date.tm_year == 0) return 0;
  return FixTime(r);
}

// ddmm.mmmm (dddmm.mmmm) and a hemisphere letter; empty leaves it as is.
void Coordinate(const char* value, const char* hemisphere, char negativeLetter, double* out) {
  if (value[0] == '\0') return;
  const double raw = Number(value);
  // Example: "4807.038" with 'N' gives trunc(48.07038) = 48 degrees plus 7.038 / 60, which is
  // 48.1173; with 'S' it is -48.1173.
  const double whole = std::trunc(raw / 100);
  double degrees = whole + (raw - whole * 100) / 60;
  if (hemisphere[0] == negativeLetter) degrees = -degrees;
  *out = degrees;
}

void Position(const Sentence& s, int first, nmea_record& r) {
  Coordinate(s.field[first], s.field[first + 1], 'S', &r.latitude);
  Coordinate(s.field[first + 2], s.field[first + 3], 'W', &r.longitude);
}

unsigned Rmc(const Sentence& s, nmea_record& r) {
  const char* status = s.field[2];
  // Status V only marks the receiver online and drops status and mode, setting each bit only when
  // its value changed. Any status other than V or A sets nothing.
  if (std::strcmp(status, "V") == 0) {
    unsigned mask = NMEA_ONLINE_SET;
    if (r.status != NMEA_STATUS_NO_FIX) {
      r.status = NMEA_STATUS_NO_FIX;
      mask |= NMEA_STATUS_SET;
    }
    if (r.mode > NMEA_MODE_NO_FIX) {
      r.mode = NMEA_MODE_NO_FIX;
      mask |= NMEA_MODE_SET;
    }
    return mask;
  }
  if (std::strcmp(status, "A") != 0) return 0;
  unsigned mask = NMEA_LATLON_SET | NMEA_SPEED_SET | NMEA_TRACK_SET;
  int day = 0;
  int month = 0;
  int year = 0;
  // The date field is ddmmyy. "230394" gives day 23, tm_mon 2 and tm_year 194, so every two-digit
  // year is taken as 2000 + yy.
  const bool dated = s.count > 9 && std::strlen(s.field[9]) == 6 && TwoDigits(s.field[9], &day) &&
                     TwoDigits(s.field[9] + 2, &month) && TwoDigits(s.field[9] + 4, &year);
  if (dated) {
    r.date.tm_mday = day;
    r.date.tm_mon = month - 1;
    r.date.tm_year = 100 + year;
  }
  // The date is stored first, so TimeOfDay builds the fix time from it and does not roll the day
  // itself.
  mask |= TimeOfDay(s.field[1], r, dated);
  Position(s, 3, r);
  r.speed = Number(s.field[7]);
  r.track = Number(s.field[8]);
  if (r.status == NMEA_STATUS_NO_FIX) {
    r.status = NMEA_STATUS_FIX;
    mask |= NMEA_STATUS_SET;
  }
  if (r.mode < NMEA_MODE_2D) {
    r.mode = NMEA_MODE_2D;
    mask |= NMEA_MODE_SET;
  }
  return mask;
}

unsigned Gga(const Sentence& s, nmea_record& r) {
  const int quality = Int(s.field[6]);
  // Quality above 3 leaves the record untouched but still reports the status part.
  if (quality > 3) return NMEA_STATUS_SET;
  if (quality <= 0) {
    r.status = NMEA_STATUS_NO_FIX;
    return NMEA_STATUS_SET;
  }
  r.status = quality;
  unsigned mask = NMEA_STATUS_SET | NMEA_LATLON_SET;
  const double oldTime = r.fix_time;
  mask |= TimeOfDay(s.field[1], r, false);
  Position(s, 2, r);
  const int satellites = Int(s.field[7]);
  r.satellites = satellites < 0 ? 0 : satellites;
  if (s.field[9][0] != '\0') {
    const double oldAltitude = r.altitude;
    r.altitude = Number(s.field[9]);
    mask |= NMEA_ALTITUDE_SET;
    if (r.status == NMEA_STATUS_FIX && r.mode < NMEA_MODE_2D) {
      r.mode = NMEA_MODE_2D;
      mask |= NMEA_MODE_SET;
    } else if (r.status > NMEA_STATUS_FIX && r.mode < NMEA_MODE_3D) {
      r.mode = NMEA_MODE_3D;
      mask |= NMEA_MODE_SET;
    }
    // Example: altitude 100 and then 106, with fix times 10 s apart, gives 0.6 per second. The
    // first altitude after nmea_clear (NaN) or a repeated time gives 0.
    r.climb = !std::isnan(oldAltitude) && r.fix_time != oldTime ? (r.altitude - oldAltitude) / (r.fix_time - oldTime)
                                                                 : 0;
    mask |= NMEA_CLIMB_SET;
  } else if (r.mode == NMEA_MODE_3D) {
    r.mode = r.status != NMEA_STATUS_NO_FIX ? NMEA_MODE_2D : NMEA_MODE_NO_FIX;
    mask |= NMEA_MODE_SET;
  }
  // An empty separation field is replaced by wgs84_separation of the position just read.
  r.separation = s.field[11][0] != '\0' ? Number(s.field[11]) : wgs84_separation(r.latitude, r.longitude);
  return mask;
}

unsigned Gll(const Sentence& s, nmea_record& r) {
  if (std::strcmp(s.field[6], "A") != 0) return 0;
  // Field 7 is optional: N there rejects the sentence, and D marks a differential fix.
  if (s.count > 7 && std::strcmp(s.field[7], "N") == 0) return 0;
  unsigned mask = TimeOfDay(s.field[5], r, false);
  Position(s, 1, r);
  r.status = s.count > 7 && std::strcmp(s.field[7], "D") == 0 ? NMEA_STATUS_DGPS_FIX : NMEA_STATUS_FIX;
  if (r.mode < NMEA_MODE_2D) {
    r.mode = NMEA_MODE_2D;
    mask |= NMEA_MODE_SET;
  }
  return mask | NMEA_LATLON_SET | NMEA_STATUS_SET;
}

unsigned Gsa(const Sentence& s, nmea_record& r) {
  unsigned mask = NMEA_USED_SET | NMEA_PDOP_SET | NMEA_VDOP_SET | NMEA_HDOP_SET | NMEA_MODE_SET;
  int mode = Int(s.field[2]);
  // Mode 0 with selection E leaves the mode as it is and drops its bit from the mask. Any other
  // mode is clamped to NMEA_MODE_NOT_SEEN..NMEA_MODE_3D.
  if (mode == 0 && s.field[1][0] == 'E') {
    mask &= ~static_cast<unsigned>(NMEA_MODE_SET);
  } else {
    if (mode > NMEA_MODE_3D) mode = NMEA_MODE_3D;
    if (mode < NMEA_MODE_NOT_SEEN) mode = NMEA_MODE_NOT_SEEN;
    r.mode = mode;
  }
  // The three dilution values are counted from the end. With the minimum of 17 fields, satellite
  // numbers are fields 3 to 13 and the dilution values are fields 14 to 16.
  r.pdop = Number(s.field[s.count - 3]);
  r.hdop = Number(s.field[s.count - 2]);
  r.vdop = Number(s.field[s.count - 1]);
  r.satellites_used = 0;
  std::memset(r.used, 0, sizeof(r.used));
  for (int i = 3; i <= s.count - 4 && r.satellites_used < NMEA_MAXCHANNELS; ++i) {
    const int prn = Int(s.field[i]);
    // Empty or zero slots are skipped, so used stays packed from index 0.
    if (prn > 0) r.used[r.satellites_used++] = prn;
  }
  return mask;
}

unsigned Gsv(const Sentence& s, nmea_record& r) {
  if (s.count < 4) {
    gpsd_zero_satellites(r);
    return NMEA_ONLINE_SET;
  }
  // Field 1 is the number of sentences in the set and field 2 is this one's number. Message 1
  // starts the table afresh.
  if (!ReadInt(s.field[1], &r.await) || !ReadInt(s.field[2], &r.part)) {
    gpsd_zero_satellites(r);
    return NMEA_PARTIAL_SET;
  }
  if (r.part == 1) gpsd_zero_satellites(r);
  if (s.count >= 8) {
    // Each satellite takes four fields from field 4 on: number, elevation, azimuth and signal. A
    // zero number is written but not counted, so the next group overwrites it.
    for (int f = 4; f + 3 < s.count && r.satellites >= 0 && r.satellites < NMEA_MAXCHANNELS; f += 4) {
      const int slot = r.satellites;
      r.PRN[slot] = Int(s.field[f]);
      r.elevation[slot] = Int(s.field[f + 1]);
      r.azimuth[slot] = Int(s.field[f + 2]);
      r.ss[slot] = Int(s.field[f + 3]);
      if (r.PRN[slot] != 0) ++r.satellites;
    }
  }
  // Example: part 2 of 3 reports partial, and part 3 of 3 reports the table complete.
  return r.part < r.await ? NMEA_PARTIAL_SET : NMEA_SATELLITE_SET;
}

unsigned Zda(const Sentence& s, nmea_record& r) {
  r.date.tm_mday = Int(s.field[2]);
  r.date.tm_mon = Int(s.field[3]) - 1;
  // ZDA carries a four-digit year, hence the 1900 subtracted instead of RMC's 100 + yy.
  r.date.tm_year = Int(s.field[4]) - 1900;
  TimeOfDay(s.field[1], r, true);
  return FixTime(r);
}

unsigned Accepted(const Sentence&, nmea_record&) { return 0; }

struct SentenceRow {
  const char* name;
  int minimumFields;
  unsigned (*handler)(const Sentence&, nmea_record&);
};

// minimumFields is the fewest fields a handler needs, since it reads fixed positions. A null
// handler only marks the receiver online.
const SentenceRow kSentences[] = {
    {"RMC", 8, Rmc},   {"GGA", 13, Gga},       {"GLL", 7, Gll},     {"GSA", 17, Gsa},
    {"GSV", 0, Gsv},   {"VTG", 0, nullptr},    {"ZDA", 7, Zda},     {"PGRMC", 0, nullptr},
    {"PGRME", 7, Accepted}, {"PGRMI", 0, nullptr}, {"PGRMO", 0, nullptr},
};

// Example: tag GNRMC matches RMC, while PGRME must match in full.
bool Matches(const char* name, const char* tag) {
  // A three-letter name follows any two-letter talker.
  if (std::strlen(name) == 3) return std::strlen(tag) == 5 && std::strcmp(tag + 2, name) == 0;
  return std::strcmp(tag, name) == 0;
}

}  // namespace

void gpsd_zero_satellites(nmea_record& r) {
  std::memset(r.PRN, 0, sizeof(r.PRN));
  std::memset(r.elevation, 0, sizeof(r.elevation));
  std::memset(r.azimuth, 0, sizeof(r.azimuth));
  std::memset(r.ss, 0, sizeof(r.ss));
  r.satellites = 0;
}

void nmea_clear(nmea_record& record) {
  std::memset(&record, 0, sizeof(record));
  record.altitude = std::numeric_limits<double>::quiet_NaN();
}

long long mkgmtime(const nmea_calendar& c) {
  static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Months outside 0..11 carry into the year: tm_mon 13 gives February of the next year, and -1
  // gives December of the year before.
  long long year = 1900LL + c.tm_year;
  long long month = c.tm_mon;
  year += month / 12;
  month %= 12;
  if (month < 0) {
    month += 12;
    --year;
  }
  // Days from 1970-01-01 to the first of January of `year` (proleptic
  // Gregorian), through the leap days before it.
  auto leapsBefore = [](long long y) {
    const long long p = y - 1;
    auto floorDiv = [](long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    return floorDiv(p, 4) - floorDiv(p, 100) + floorDiv(p, 400);
  };
  // Example: 2000-03-01 00:00:00 gives 30 x 365 + (484 - 477) = 10957 days to 2000, plus 59 for
  // January and February, plus 1 leap day, for 11017 days, or 951868800 seconds.
  long long days = (year - 1970) * 365 + (leapsBefore(year) - leapsBefore(1970));
  days += kDaysBefore[month];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (leap && month > 1) ++days;
  days += c.tm_mday - 1;
  return ((days * 24 + c.tm_hour) * 60 + c.tm_min) * 60 + c.tm_sec;
}

unsigned nmea_parse(const char* sentence, nmea_record& record) {
  if (sentence == nullptr) return 0;
  const size_t length = strnlen(sentence, NMEA_MAX_SENTENCE + 1);
  // A sentence too long to hold marks the receiver online, but nothing is parsed.
  if (length > NMEA_MAX_SENTENCE) return NMEA_ONLINE_SET;
  if (!ChecksumOk(sentence, length)) return 0;

  Sentence s;
  CopyText(s.text, sentence);
  // Cut at the checksum or the line end.
  for (char* p = s.text; *p != '\0'; ++p) {
    if (*p == '*' || static_cast<unsigned char>(*p) < ' ') {
      *p = '\0';
      break;
    }
  }
  char* p = s.text[0] == '$' ? s.text + 1 : s.text;
  s.count = 0;
  s.field[s.count++] = p;
  for (; *p != '\0'; ++p) {
    if (*p == ',') {
      *p = '\0';
      s.field[s.count++] = p + 1;
    }
  }
  // Fields beyond the sentence read as empty.
  static const char kEmpty[] = "";
  // Handlers may read any index below kMaxFields; missing fields read as "" and parse as 0.
  for (int i = s.count; i < static_cast<int>(kMaxFields); ++i) s.field[i] = kEmpty;

  for (const SentenceRow& row : kSentences) {
    if (!Matches(row.name, s.field[0])) continue;
    // A known tag that is short of fields, or has no handler, only marks the receiver online.
    if (row.handler == nullptr || s.count < row.minimumFields) return NMEA_ONLINE_SET;
    const unsigned mask = row.handler(s, record);
    CopyText(record.tag, row.name);
    record.sentence_length = static_cast<int>(length);
    return mask;
  }
  return 0;
}
