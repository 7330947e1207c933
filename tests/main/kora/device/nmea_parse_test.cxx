// The NMEA parser against sentences as receivers send them (and as the
// simulated module writes them).
#include "main/kora/device/nmea_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/gps/nmea_writer.h"

namespace {

// With a correct checksum.
std::string S(const std::string& body) {
  // The writer frames the body with its checksum and a trailing CR LF; the last two characters are
  // cut because the parser is given sentences without them.
  std::string sentence = NmeaWriter::Sentence(body);
  return sentence.substr(0, sentence.size() - 2);  // without CR LF
}

class NmeaParseTest : public ::testing::Test {
 protected:
  void SetUp() override { nmea_clear(r); }
  // Cleared in SetUp, so each test starts from an empty record.
  nmea_record r;
};

TEST_F(NmeaParseTest, RmcWithAFixSetsPositionSpeedTrackAndDate) {
  const unsigned mask = nmea_parse(S("GPRMC,123519.50,A,4807.038,N,01131.000,W,022.4,084.4,230394,003.1,W").c_str(), r);
  EXPECT_EQ(mask & (NMEA_LATLON_SET | NMEA_SPEED_SET | NMEA_TRACK_SET | NMEA_TIME_SET | NMEA_STATUS_SET | NMEA_MODE_SET),
            NMEA_LATLON_SET | NMEA_SPEED_SET | NMEA_TRACK_SET | NMEA_TIME_SET | NMEA_STATUS_SET | NMEA_MODE_SET);
  // Fields are degrees and minutes: 4807.038 is 48 degrees plus 7.038/60; W makes the longitude
  // negative.
  EXPECT_NEAR(r.latitude, 48 + 7.038 / 60, 1e-9);
  EXPECT_NEAR(r.longitude, -(11 + 31.0 / 60), 1e-9);
  EXPECT_DOUBLE_EQ(r.speed, 22.4);
  EXPECT_DOUBLE_EQ(r.track, 84.4);
  EXPECT_EQ(r.date.tm_mday, 23);
  // tm_mon counts from zero, so month field 03 is stored as 2.
  EXPECT_EQ(r.date.tm_mon, 2);
  EXPECT_EQ(r.date.tm_year, 194);  // 2000 + 94 as parsed: no year was known
  EXPECT_EQ(r.status, NMEA_STATUS_FIX);
  // An RMC with status A gives a 2D mode.
  EXPECT_EQ(r.mode, NMEA_MODE_2D);
  // The fraction of the time field is kept apart from the whole seconds.
  EXPECT_NEAR(r.subseconds, 0.5, 1e-9);
  EXPECT_STREQ(r.tag, "RMC");
}

TEST_F(NmeaParseTest, AnyTalkerIsAcceptedByTheThreeLetterRows) {
  // The talker prefix is ignored: GN and GL sentences are read like GP ones.
  EXPECT_NE(nmea_parse(S("GNRMC,000001,A,3724.06,N,12706.51,E,0.0,0.0,010126,,,A").c_str(), r) & NMEA_LATLON_SET, 0u);
  EXPECT_EQ(nmea_parse(S("GLGSV,1,1,01,65,10,100,30").c_str(), r), NMEA_SATELLITE_SET);
  EXPECT_EQ(r.satellites, 1);
  EXPECT_EQ(nmea_parse(S("GPXXX,1,2,3").c_str(), r), 0u);       // unknown sentence
  EXPECT_EQ(nmea_parse(S("GPVTG,1,2,3").c_str(), r), NMEA_ONLINE_SET);  // known, no handler
}

TEST_F(NmeaParseTest, RmcWithoutFixKeepsThePositionAndReportsStatusChanges) {
  nmea_parse(S("GPRMC,120000,A,3724.06,N,12706.51,E,10.0,90.0,010126,,,A").c_str(), r);
  const double latitude = r.latitude;
  // Status V clears status and mode but keeps the last position, so the mask holds only the
  // online, status and mode bits.
  const unsigned mask = nmea_parse(S("GPRMC,120001,V,,,,,,,010126,,,N").c_str(), r);
  EXPECT_EQ(mask, NMEA_ONLINE_SET | NMEA_STATUS_SET | NMEA_MODE_SET);
  EXPECT_EQ(r.status, NMEA_STATUS_NO_FIX);
  EXPECT_EQ(r.mode, NMEA_MODE_NO_FIX);
  EXPECT_EQ(r.latitude, latitude);
  EXPECT_EQ(nmea_parse(S("GPRMC,120001,X,,,,,,,010126,,,N").c_str(), r), 0u);  // neither V nor A
}

TEST_F(NmeaParseTest, ChecksumsAreVerifiedWhenPresent) {
  const std::string good = S("GPGGA,120000,3724.06,N,12706.51,E,1,08,0.9,58.3,M,18.0,M,,");
  EXPECT_NE(nmea_parse(good.c_str(), r), 0u);
  std::string bad = good;
  // Changing the last checksum digit keeps the framing valid but breaks the sum.
  bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
  nmea_clear(r);
  EXPECT_EQ(nmea_parse(bad.c_str(), r), 0u);
  EXPECT_EQ(r.status, 0);  // nothing taken
  EXPECT_EQ(nmea_parse("$GPGGA,1*", r), 0u);      // a star without its digits
  EXPECT_EQ(nmea_parse("$GPGGA,1*G1", r), 0u);    // not hexadecimal
  // Without a checksum the sentence is taken as it is.
  EXPECT_NE(nmea_parse("$GPGGA,120000,3724.06,N,12706.51,E,1,08,0.9,58.3,M,18.0,M,,", r), 0u);
}

TEST_F(NmeaParseTest, GgaSetsStatusModeAltitudeAndClimb) {
  nmea_parse(S("GPZDA,120000.00,01,01,2026,00,00").c_str(), r);  // the year is known from here on
  unsigned mask = nmea_parse(S("GPGGA,120001,3724.06,N,12706.51,E,2,08,0.9,58.0,M,,M,,").c_str(), r);
  EXPECT_NE(mask & NMEA_ALTITUDE_SET, 0u);
  EXPECT_EQ(r.mode, NMEA_MODE_3D);  // status 2 (differential)
  EXPECT_EQ(r.climb, 0);             // no altitude before
  EXPECT_NEAR(r.separation, wgs84_separation(r.latitude, r.longitude), 1e-9);
  mask = nmea_parse(S("GPGGA,120003,3724.06,N,12706.51,E,2,08,0.9,62.0,M,25.0,M,,").c_str(), r);
  EXPECT_NEAR(r.climb, 2.0, 1e-9);  // 4 m in 2 s
  EXPECT_DOUBLE_EQ(r.separation, 25.0);
  // Quality above 3: only the status bit, nothing changes.
  EXPECT_EQ(nmea_parse(S("GPGGA,120004,0000.00,N,00000.00,E,6,08,0.9,62.0,M,,M,,").c_str(), r), NMEA_STATUS_SET);
  // A quality above 3 leaves the earlier position in place.
  EXPECT_NE(r.latitude, 0);
  // Without an altitude a 3D fix falls back to 2D.
  nmea_parse(S("GPGGA,120005,3724.06,N,12706.51,E,1,08,0.9,,M,,M,,").c_str(), r);
  EXPECT_EQ(r.mode, NMEA_MODE_2D);
}

TEST_F(NmeaParseTest, AnHourGoingBackAdvancesTheDay) {
  nmea_parse(S("GPZDA,235958.00,31,12,2025,00,00").c_str(), r);
  nmea_parse(S("GPGGA,235959,3724.06,N,12706.51,E,1,08,0.9,58.0,M,,M,,").c_str(), r);
  EXPECT_EQ(r.date.tm_mday, 31);
  // The hour falls from 23 back to 00 in an undated sentence, so the day moves on.
  const unsigned mask = nmea_parse(S("GPGGA,000000,3724.06,N,12706.51,E,1,08,0.9,58.0,M,,M,,").c_str(), r);
  // The day is left unnormalised at 32, while fix_time counts the next month.
  EXPECT_EQ(r.date.tm_mday, 32);
  // The hour going back also marks the start of a new cycle.
  EXPECT_NE(mask & NMEA_CYCLE_START_SET, 0u);
  // Day 32 of December is the first of January.
  EXPECT_DOUBLE_EQ(r.fix_time, 1767225600.0);
}

// Midnight: a dated sentence sets day, month and year itself; only an
// undated one moves the day on when the hour goes back.
TEST(NmeaMidnightTest, DatedSentencesSetTheDateUndatedOnesFollowMidnight) {
  struct Case {
    const char* name;
    std::vector<std::string> sentences;
    int year;  // the calendar after the last sentence
    int month;
    int day;
    // Seconds since the Unix epoch, in UTC.
    double fixTime;
  };
  const Case cases[] = {
      {"GGA without a year, then a dated RMC after midnight",
       {S("GPGGA,235959,3724.06,N,12706.51,E,1,08,0.9,58.0,M,,M,,"),
        S("GPRMC,000000,A,3724.06,N,12706.51,E,0.0,0.0,010126,,,A")},
       2026, 1, 1, 1767225600.0},
      {"dated RMCs across New Year",
       {S("GPRMC,235959,A,3724.06,N,12706.51,E,0.0,0.0,311225,,,A"),
        S("GPRMC,000000,A,3724.06,N,12706.51,E,0.0,0.0,010126,,,A")},
       2026, 1, 1, 1767225600.0},
      {"undated GGA after midnight",
       {S("GPRMC,235959,A,3724.06,N,12706.51,E,0.0,0.0,140326,,,A"),
        S("GPGGA,000000,3724.06,N,12706.51,E,1,08,0.9,58.0,M,,M,,")},
       2026, 3, 15, 1773532800.0},
      {"GLL after midnight",
       {S("GPRMC,235959,A,3724.06,N,12706.51,E,0.0,0.0,140326,,,A"), S("GPGLL,3724.06,N,12706.51,E,000001,A,A")},
       2026, 3, 15, 1773532801.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nmea_record r;
    nmea_clear(r);
    // A fresh record per case, so no known year carries over from the case before.
    for (const std::string& sentence : c.sentences) nmea_parse(sentence.c_str(), r);
    // tm_year counts from 1900 and tm_mon from zero.
    EXPECT_EQ(r.date.tm_year + 1900, c.year);
    EXPECT_EQ(r.date.tm_mon + 1, c.month);
    EXPECT_EQ(r.date.tm_mday, c.day);
    EXPECT_DOUBLE_EQ(r.fix_time, c.fixTime);
  }
}

TEST_F(NmeaParseTest, GsvReportOfThreeSentences) {
  // The report stays partial until its last sentence arrives.
  EXPECT_EQ(nmea_parse(S("GPGSV,3,1,09,01,40,083,46,02,17,308,41,03,07,344,39,04,22,228,45").c_str(), r),
            NMEA_PARTIAL_SET);
  EXPECT_EQ(nmea_parse(S("GPGSV,3,2,09,05,40,083,46,06,17,308,41,07,07,344,39,08,22,228,45").c_str(), r),
            NMEA_PARTIAL_SET);
  EXPECT_EQ(nmea_parse(S("GPGSV,3,3,09,09,40,083,46").c_str(), r), NMEA_SATELLITE_SET);
  EXPECT_EQ(r.satellites, 9);
  // PRN[8] is the ninth entry, which comes from the third sentence; ss[3] is the fourth
  // satellite's signal strength.
  EXPECT_EQ(r.PRN[8], 9);
  EXPECT_EQ(r.ss[3], 45);
  // A new report starts the table again; an unreadable number clears it.
  EXPECT_EQ(nmea_parse(S("GPGSV,1,1,01,12,40,083,30").c_str(), r), NMEA_SATELLITE_SET);
  EXPECT_EQ(r.satellites, 1);
  // An unreadable sentence count still gives a partial result but empties the table.
  EXPECT_EQ(nmea_parse(S("GPGSV,x,1,01,12,40,083,30").c_str(), r), NMEA_PARTIAL_SET);
  EXPECT_EQ(r.satellites, 0);
}

TEST_F(NmeaParseTest, TheSatelliteTableNeverOverflows) {
  std::string body = "GPGSV,1,1,40";
  for (int i = 1; i <= 30; ++i) body += "," + std::to_string(i) + ",10,100,30";
  const std::string sentence = S(body);
  // An over-long sentence is refused, so only the online bit is set.
  EXPECT_EQ(nmea_parse(sentence.c_str(), r), NMEA_ONLINE_SET);  // over 164 characters
  body = "GPGSV,3,2,40";
  for (int i = 1; i <= 6; ++i) body += "," + std::to_string(i) + ",10,100,30";
  // A count from a GGA that is out of range does not index the tables.
  nmea_parse(S("GPGGA,120000,3724.06,N,12706.51,E,1,-5,0.9,58.0,M,,M,,").c_str(), r);
  // A negative count from a GGA is stored as zero.
  EXPECT_EQ(r.satellites, 0);
  nmea_parse(S("GPGGA,120000,3724.06,N,12706.51,E,1,99,0.9,58.0,M,,M,,").c_str(), r);
  // With the count at 99, a later GSV part is still only partial, and the count is left as the GGA
  // gave it.
  EXPECT_EQ(nmea_parse(S(body).c_str(), r), NMEA_PARTIAL_SET);
  EXPECT_EQ(r.satellites, 99);  // nothing stored beyond the table
}

TEST_F(NmeaParseTest, GsaSetsModeDilutionsAndTheUsedList) {
  // Empty fields in the used list are skipped: 04,05,09,12,24 gives five, with 24 at index 4.
  const unsigned mask = nmea_parse(S("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1").c_str(), r);
  EXPECT_EQ(mask, NMEA_USED_SET | NMEA_PDOP_SET | NMEA_VDOP_SET | NMEA_HDOP_SET | NMEA_MODE_SET);
  EXPECT_EQ(r.mode, 3);
  EXPECT_DOUBLE_EQ(r.hdop, 1.3);
  EXPECT_EQ(r.satellites_used, 5);
  EXPECT_EQ(r.used[4], 24);
  // Mode 9 still sets the mode bit, but the value is capped.
  EXPECT_EQ(nmea_parse(S("GPGSA,A,9,04,05,,09,12,,,24,,,,,2.5,1.3,2.1").c_str(), r) & NMEA_MODE_SET, NMEA_MODE_SET);
  EXPECT_EQ(r.mode, 3);  // at most 3
}

TEST_F(NmeaParseTest, GllNeedsAnActiveStatus) {
  // Status V, or mode N with status A, is refused; mode D gives a DGPS fix.
  EXPECT_EQ(nmea_parse(S("GPGLL,3724.06,N,12706.51,E,120000,V,A").c_str(), r), 0u);
  EXPECT_EQ(nmea_parse(S("GPGLL,3724.06,N,12706.51,E,120000,A,N").c_str(), r), 0u);
  EXPECT_NE(nmea_parse(S("GPGLL,3724.06,N,12706.51,E,120000,A,D").c_str(), r) & NMEA_LATLON_SET, 0u);
  EXPECT_EQ(r.status, NMEA_STATUS_DGPS_FIX);
}

TEST_F(NmeaParseTest, NumbersAreReadAsPlainDecimalText) {
  // nan, 1e308, inf and -5 are not taken as plain decimals, so the values stay finite and speed is
  // 0.
  nmea_parse(S("GPRMC,120000,A,nan,N,1e308,E,inf,-5,010126,,,A").c_str(), r);
  EXPECT_TRUE(std::isfinite(r.latitude));
  EXPECT_TRUE(std::isfinite(r.longitude));
  EXPECT_TRUE(std::isfinite(r.speed));
  EXPECT_EQ(r.speed, 0);
}

TEST_F(NmeaParseTest, TheSimulatedModulesSentencesParse) {
  GpsState state;
  state.speedKmh = 60;
  state.course = 90;
  unsigned all = 0;
  // The fix time is an hour past the base time, which is why tm_hour ends at 1.
  for (const std::string& sentence : NmeaWriter::Fix(state, 1767225600 + 3600, 250)) all |= nmea_parse(sentence.c_str(), r);
  EXPECT_NE(all & NMEA_SATELLITE_SET, 0u);
  // Speed is in knots; multiplying by 1.852 gives km/h.
  EXPECT_NEAR(r.speed * 1.852, 60, 0.01);
  EXPECT_NEAR(r.latitude, state.latitude, 1e-5);
  EXPECT_NEAR(r.longitude, state.longitude, 1e-5);
  EXPECT_EQ(r.mode, NMEA_MODE_3D);
  EXPECT_EQ(r.satellites_used, 8);
  EXPECT_EQ(r.date.tm_hour, 1);
}

TEST(NmeaTimeTest, MkgmtimeCountsLeapYearsAndCarriesMonths) {
  struct Case {
    nmea_calendar calendar;
    long long seconds;
  };
  // Fields run seconds, minutes, hours, day, zero-based month and years since 1900, as the
  // commented cases show; months outside 0..11 carry into the year in both directions.
  const Case cases[] = {
      {{0, 0, 0, 1, 0, 70}, 0},
      {{0, 0, 0, 29, 1, 124}, 1709164800},   // 2024-02-29
      {{0, 0, 0, 1, 12, 125}, 1767225600},   // month 12 of 2025 is January 2026
      {{59, 59, 23, 31, 11, 99}, 946684799}, // 1999-12-31 23:59:59
      {{0, 0, 0, 1, -1, 126}, 1764547200},   // month -1 of 2026 is December 2025
  };
  for (const Case& c : cases) EXPECT_EQ(mkgmtime(c.calendar), c.seconds);
}

TEST(NmeaGeoidTest, SeparationFollowsTheTable) {
  // At the poles the separation is the table value itself.
  EXPECT_NEAR(wgs84_separation(90, 0), 14, 1e-9);
  EXPECT_NEAR(wgs84_separation(-90, 55), -30, 1e-9);
  // Bilinear between the grid points around Seoul (30..40 N, 120..130 E).
  const double seoul = wgs84_separation(37.5, 127);
  EXPECT_GT(seoul, 10);
  EXPECT_LT(seoul, 40);
  // A NaN latitude gives 0 instead of an interpolated value.
  EXPECT_EQ(wgs84_separation(std::nan(""), 0), 0);
}

}  // namespace
