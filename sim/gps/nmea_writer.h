// The sentences a GPS module sends once per fix: RMC, GGA, GSA and a GSV
// report, each "$...*hh\r\n" with its checksum, from a GpsState and the UTC
// time of the fix.
#ifndef SIM_GPS_NMEA_WRITER_H_
#define SIM_GPS_NMEA_WRITER_H_

#include <ctime>
#include <string>
#include <vector>

#include "sim/gps/gps_track.h"

class NmeaWriter {
 public:
  // `text` without '$' and '*': the whole sentence with checksum and CR LF.
  static std::string Sentence(const std::string& text);
  // One fix's sentences (UTC time with milliseconds).
  static std::vector<std::string> Fix(const GpsState& state, time_t utc, int milliseconds);
};

#endif  // SIM_GPS_NMEA_WRITER_H_
