/*
 * Builds the NMEA text of one fix from a GpsState and a UTC time: RMC, GGA and GSA sentences, then
 * as many GSV sentences as the fixed sky needs. The payloads are formatted with snprintf, and
 * Sentence wraps each in '$', its XOR checksum and CR LF. Coordinate turns signed degrees into the
 * degrees-and-minutes field with its hemisphere letter. Without a fix, the sentences keep the time
 * but leave the position empty, mark it void and zero the signal levels.
 */
#include "sim/gps/nmea_writer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// One knot is 1.852 km/h, so 60 km/h is reported as about 32.40 knots.
constexpr double kKmhToKnots = 1 / 1.852;
// The satellites the module sees: PRN, elevation, azimuth, signal-to-noise.
struct Satellite {
  int prn;
  int elevation;
  int azimuth;
  int snr;
};
// Eight satellites with fixed values. Every fix reports the same sky, and GGA gives their count as
// the number in use.
const Satellite kSky[] = {{3, 62, 45, 42}, {7, 40, 120, 38}, {9, 55, 210, 40}, {16, 25, 300, 33},
                          {22, 70, 10, 44}, {26, 15, 160, 30}, {27, 35, 250, 36}, {31, 48, 80, 39}};
constexpr int kSkySize = sizeof(kSky) / sizeof(kSky[0]);

std::string Coordinate(double degrees, int degreeDigits, char positive, char negative) {
  const char hemisphere = degrees < 0 ? negative : positive;
  degrees = std::fabs(degrees);
  int whole = static_cast<int>(degrees);
  double minutes = (degrees - whole) * 60;
  // Minutes this close to 60 would print as "60.0000" at four decimals, so they carry into the
  // next whole degree instead.
  if (minutes >= 59.99995) {
    minutes = 0;
    ++whole;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%0*d%07.4f,%c", degreeDigits, whole, minutes, hemisphere);
  return text;
}

}  // namespace

// The checksum is the XOR of every character between '$' and '*', printed as two uppercase hex
// digits.
std::string NmeaWriter::Sentence(const std::string& text) {
  uint8_t sum = 0;
  for (char c : text) sum ^= static_cast<uint8_t>(c);
  char tail[8];
  std::snprintf(tail, sizeof(tail), "*%02X\r\n", sum);
  return "$" + text + tail;
}

std::vector<std::string> NmeaWriter::Fix(const GpsState& state, time_t utc, int milliseconds) {
  struct tm t;
  gmtime_r(&utc, &t);
  char time[48];
  // The fraction field has two digits, so milliseconds are cut to hundredths: 750 ms becomes
  // ".75".
  std::snprintf(time, sizeof(time), "%02d%02d%02d.%02d", t.tm_hour, t.tm_min, t.tm_sec, milliseconds / 10);
  char date[40];
  std::snprintf(date, sizeof(date), "%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
  const std::string lat = Coordinate(state.latitude, 2, 'N', 'S');
  const std::string lon = Coordinate(state.longitude, 3, 'E', 'W');
  char text[160];
  std::vector<std::string> sentences;

  if (state.fix) {
    std::snprintf(text, sizeof(text), "GPRMC,%s,A,%s,%s,%.2f,%.2f,%s,,,A", time, lat.c_str(), lon.c_str(),
                  state.speedKmh * kKmhToKnots, state.course, date);
  } else {
    std::snprintf(text, sizeof(text), "GPRMC,%s,V,,,,,,,%s,,,N", time, date);
  }
  sentences.push_back(Sentence(text));

  if (state.fix) {
    std::snprintf(text, sizeof(text), "GPGGA,%s,%s,%s,1,%02d,0.9,58.3,M,18.0,M,,", time, lat.c_str(), lon.c_str(),
                  kSkySize);
  } else {
    std::snprintf(text, sizeof(text), "GPGGA,%s,,,,,0,00,99.9,,M,,M,,", time);
  }
  sentences.push_back(Sentence(text));

  std::string gsa = state.fix ? "GPGSA,A,3" : "GPGSA,A,1";
  // GSA always has twelve satellite slots. With a fix, the first kSkySize slots hold PRNs and the
  // rest stay empty. Without a fix, all twelve are empty.
  for (int i = 0; i < 12; ++i) {
    char prn[8] = "";
    if (state.fix && i < kSkySize) std::snprintf(prn, sizeof(prn), "%02d", kSky[i].prn);
    gsa += std::string(",") + prn;
  }
  gsa += state.fix ? ",1.6,0.9,1.3" : ",99.9,99.9,99.9";
  sentences.push_back(Sentence(gsa));

  // Each GSV sentence carries at most four satellites: (8 + 3) / 4 = 2 sentences, each stating the
  // total count and its own index.
  const int messages = (kSkySize + 3) / 4;
  for (int m = 0; m < messages; ++m) {
    std::snprintf(text, sizeof(text), "GPGSV,%d,%d,%02d", messages, m + 1, kSkySize);
    std::string gsv = text;
    for (int i = m * 4; i < m * 4 + 4 && i < kSkySize; ++i) {
      std::snprintf(text, sizeof(text), ",%02d,%02d,%03d,%02d", kSky[i].prn, kSky[i].elevation, kSky[i].azimuth,
                    state.fix ? kSky[i].snr : 0);
      gsv += text;
    }
    sentences.push_back(Sentence(gsv));
  }
  return sentences;
}
