// The NMEA 0183 parser of the GPS receiver: nmea_parse turns one sentence
// into updates of a parser record and returns a mask of what the sentence
// set. Plain functions over a plain record, with a table of sentence
// handlers (RMC, GGA, GLL, GSA, GSV, ZDA; VTG and the Garmin sentences are
// known and ignored).
//
// A sentence is outside input: it is bounded (164 characters), its checksum
// is verified when it carries one, and every number is read as plain
// decimal text; counts and indexes taken from it are kept within the
// record's tables.
#ifndef MAIN_KORA_NMEA_PARSE_H_
#define MAIN_KORA_NMEA_PARSE_H_

#include <cstddef>

constexpr int NMEA_MAXCHANNELS = 20;
constexpr size_t NMEA_MAX_SENTENCE = 164;

// Result mask bits.
enum : unsigned {
  NMEA_ONLINE_SET = 0x1,
  NMEA_TIME_SET = 0x2,
  NMEA_LATLON_SET = 0x8,
  NMEA_ALTITUDE_SET = 0x10,
  NMEA_SPEED_SET = 0x20,
  NMEA_TRACK_SET = 0x40,
  NMEA_CLIMB_SET = 0x80,
  NMEA_STATUS_SET = 0x100,
  NMEA_MODE_SET = 0x200,
  NMEA_HDOP_SET = 0x400,
  NMEA_VDOP_SET = 0x800,
  NMEA_PDOP_SET = 0x1000,
  NMEA_SATELLITE_SET = 0x40000,
  NMEA_USED_SET = 0x100000,
  NMEA_PARTIAL_SET = 0x8000000,
  NMEA_CYCLE_START_SET = 0x10000000,
};

// Fix modes and statuses.
enum : int { NMEA_MODE_NOT_SEEN = 0, NMEA_MODE_NO_FIX = 1, NMEA_MODE_2D = 2, NMEA_MODE_3D = 3 };
enum : int { NMEA_STATUS_NO_FIX = 0, NMEA_STATUS_FIX = 1, NMEA_STATUS_DGPS_FIX = 2 };

// The calendar of the current fix (the fields of struct tm that are used).
struct nmea_calendar {
  int tm_sec;
  int tm_min;
  int tm_hour;
  int tm_mday;
  int tm_mon;   // 0-11
  int tm_year;  // years since 1900; 0: no year known yet
};

struct nmea_record {
  nmea_calendar date;
  double subseconds;
  double fix_time;   // seconds since 1970 UTC
  double last_time;  // of the previous sentence, for the new-cycle test
  int mode;
  double latitude;   // degrees, south negative
  double longitude;  // degrees, west negative
  double altitude;   // metres; NaN until a sentence gave one
  double climb;      // metres per second
  double separation; // geoid separation, metres
  double track;      // degrees
  double speed;      // knots
  int status;
  int satellites;    // entries in the four tables
  int PRN[NMEA_MAXCHANNELS];
  int elevation[NMEA_MAXCHANNELS];
  int azimuth[NMEA_MAXCHANNELS];
  int ss[NMEA_MAXCHANNELS];  // signal-to-noise, dB
  int satellites_used;
  int used[NMEA_MAXCHANNELS];
  double pdop;
  double hdop;
  double vdop;
  int await;  // satellite-view report: expected sentences
  int part;   // and the number of the current one
  char tag[8];
  int sentence_length;
};

// Clears the record (altitude: not known).
void nmea_clear(nmea_record& record);
// Parses one sentence ("$GPRMC,...*hh", with or without its line end).
unsigned nmea_parse(const char* sentence, nmea_record& record);
// Clears the four satellite tables and their count.
void gpsd_zero_satellites(nmea_record& record);
// Geoid height above the WGS 84 ellipsoid (metres) by bilinear interpolation
// in a 10-degree table.
double wgs84_separation(double latitude, double longitude);
// Seconds since 1970 UTC of a calendar (a month index beyond 11 carries into
// the year).
long long mkgmtime(const nmea_calendar& calendar);

#endif  // MAIN_KORA_NMEA_PARSE_H_
