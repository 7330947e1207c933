// The GPS receiver on a pseudo-terminal: the test holds the module's end,
// writes what a module sends and drives the receiver's steps on a driven
// clock; the thread and the start-up test run against the simulated module.
#include "main/kora/device/device_gps.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "sim/gps/nmea_writer.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gps_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// The module's end of a pseudo-terminal; the root's /dev/ttyS7 links to
// the receiver's end.
class ModuleEnd {
 public:
  explicit ModuleEnd(const TestRoot& root) { EXPECT_TRUE(mPty.ok() && mPty.Link(root.Path("/dev/ttyS7"))); }
  // The module goes away: its end of the pseudo-terminal is closed.
  void Leave() { mPty.Close(); }
  void Send(const std::string& bytes) { ASSERT_TRUE(mPty.Send(bytes)); }
  // What the receiver wrote within `bound`.
  std::string Received(std::chrono::milliseconds bound) { return mPty.Received(bound); }

 private:
  PtyPair mPty;
};

class DeviceGpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The receiver sets the board's clock from GPS time once its fix holds.
    ASSERT_TRUE(executor.Start()) << executor.Output();
    gps.OpenDevice();
    ASSERT_GE(gps.GetHandle(), 0);
  }

  // Sends a fix's sentences and lets the receiver take each of them.
  void Fix(const GpsState& state, time_t utc = 1767225600) {
    for (const std::string& sentence : NmeaWriter::Fix(state, utc, 0)) Take(sentence);
  }
  unsigned Take(const std::string& bytes) { return TakeBy(gps, bytes); }
  unsigned TakeBy(DeviceGps& receiver, const std::string& bytes) {
    module.Send(bytes);
    unsigned mask = 0;
    unsigned all = 0;
    for (int tries = 0; tries < 100; ++tries) {
      pollfd entry = {receiver.GetHandle(), POLLIN, 0};
      if (poll(&entry, 1, 20) <= 0) break;
      if (receiver.OnReceive(&mask) == 1) {
        receiver.OnParse(mask);
        receiver.Monitor(mask);
        all |= mask;
      }
    }
    return all;
  }
  void Second(const GpsState& state) {
    clock.Advance(1s);
    Fix(state);
  }
  // One second of a module whose sentences carry the time `hhmmss` of
  // 1 January 2026, whatever it says.
  void SecondAt(DeviceGps& receiver, const std::string& hhmmss) {
    clock.Advance(1s);
    TakeBy(receiver, NmeaWriter::Sentence("GPRMC," + hhmmss + ",A,3724.0600,N,12706.5100,E,0.0,0.0,010126,,,A"));
    TakeBy(receiver, NmeaWriter::Sentence("GPGGA," + hhmmss + ",3724.0600,N,12706.5100,E,1,08,0.9,58.0,M,,M,,"));
  }
  // How often the executor was asked to set the clock.
  int DateRuns() const {
    const std::string log = executor.Log();
    int count = 0;
    for (size_t at = log.find("tool date -u"); at != std::string::npos; at = log.find("tool date -u", at + 1)) ++count;
    return count;
  }

  TestRoot root;
  ExecutorProcess executor{root};
  ModuleEnd module{root};
  FakeClock clock;
  DeviceGps gps{clock};
};

TEST_F(DeviceGpsTest, TheFixBecomesValidAfterFiveSecondsAndIsDroppedAfterFiveSilentOnes) {
  GpsState state;
  for (int s = 0; s <= 5; ++s) Second(state);
  EXPECT_FALSE(gps.IsValid());
  Second(state);
  EXPECT_TRUE(gps.IsValid());
  EXPECT_EQ(gps.GetFixMode(), NMEA_MODE_3D);
  // The first time with a valid fix set the board's clock (UTC).
  EXPECT_TRUE(executor.WaitForLog("tool date -u 2026.01.01-00:00:00")) << executor.Log();
  EXPECT_TRUE(executor.WaitForLog("tool hwclock -wu"));
  // Silence: only poll time-outs.
  for (int s = 0; s < 5; ++s) {
    clock.Advance(1s);
    gps.Monitor(NMEA_ONLINE_SET);
  }
  EXPECT_TRUE(gps.IsValid());
  clock.Advance(1s);
  gps.Monitor(NMEA_ONLINE_SET);
  EXPECT_FALSE(gps.IsValid());
  EXPECT_EQ(gps.GetFixMode(), NMEA_MODE_NO_FIX);
}

// A trusted fix has the receiver's position only after the 30 position
// reports that follow its trust (two a second here): until then it holds
// 0, 0 and is not reported valid. A fix found again after a loss took the
// position while it was not yet trusted (the hold-off had run out) and is
// reported valid together with its trust.
TEST_F(DeviceGpsTest, AFixIsReportedValidOnlyWithThePositionTaken) {
  GpsState state;
  state.latitude = -33.8568;
  state.longitude = 151.2153;
  struct Round {
    const char* what;
    int positioned;  // the second the position came, counted from the first report
  };
  // Trusted after more than 5 s of reports (the seventh second), as before.
  constexpr int kTrusted = 6;
  const Round rounds[] = {{"first fix", kTrusted + 15}, {"fix found again", kTrusted}};
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    int trusted = -1;
    int positioned = -1;
    for (int s = 0; s < 30 && positioned < 0; ++s) {
      Second(state);
      if (gps.IsValid() && trusted < 0) trusted = s;
      if (gps.HasPosition()) {
        positioned = s;
        EXPECT_NEAR(gps.GetLatitude(), state.latitude, 1e-6);
        EXPECT_NEAR(gps.GetLongitude(), state.longitude, 1e-6);
      } else if (gps.IsValid()) {
        EXPECT_EQ(gps.GetLatitude(), 0);
        EXPECT_EQ(gps.GetLongitude(), 0);
      }
    }
    EXPECT_EQ(trusted, kTrusted);
    EXPECT_EQ(positioned, round.positioned);
    // Silence drops the fix and its position.
    for (int s = 0; s < 6; ++s) {
      clock.Advance(1s);
      gps.Monitor(NMEA_ONLINE_SET);
    }
    ASSERT_FALSE(gps.IsValid());
    EXPECT_FALSE(gps.HasPosition());
    EXPECT_EQ(gps.GetLatitude(), 0);
  }
}

TEST_F(DeviceGpsTest, ATimeTheClockDoesNotTakeIsTriedAgainWithTheNextSentence) {
  // The fix becomes valid while the module says hour 25.
  for (int s = 0; s < 10; ++s) SecondAt(gps, "25000" + std::to_string(s));
  ASSERT_TRUE(gps.IsValid());
  EXPECT_EQ(DateRuns(), 0) << executor.Log();
  SecondAt(gps, "120000");
  EXPECT_TRUE(executor.WaitForLog("tool date -u 2026.01.01-12:00:00")) << executor.Log();
  for (int s = 1; s < 4; ++s) SecondAt(gps, "12000" + std::to_string(s));
  EXPECT_EQ(DateRuns(), 1) << executor.Log();  // once per run
}

TEST_F(DeviceGpsTest, WithNtpInUseTheClockIsLeftAlone) {
  gps.Close();
  ASSERT_TRUE(ConfigManager::Instance()->Init());
  ConfigManager::Instance()->GetCalibConf()->ETH.NTP_USE = 1;
  DeviceGps ntp(clock);
  ntp.OpenDevice();
  ASSERT_GE(ntp.GetHandle(), 0);
  for (int s = 0; s < 10; ++s) SecondAt(ntp, "12000" + std::to_string(s));
  ASSERT_TRUE(ntp.IsValid());
  EXPECT_EQ(DateRuns(), 0) << executor.Log();
  EXPECT_EQ(executor.Log().find("tool hwclock"), std::string::npos);
  ConfigManager::Destroy();
}

TEST_F(DeviceGpsTest, SpeedFollowsTheReceiverAfterThirtyReports) {
  GpsState state;
  state.speedKmh = 50;
  for (int s = 0; s < 7; ++s) Second(state);
  ASSERT_TRUE(gps.IsValid());
  int reports = 0;
  while (gps.GetSpeed() == 0 && reports < 40) {
    Second(state);
    ++reports;
  }
  // The first 30 reports after the fix became valid are held off.
  EXPECT_EQ(reports, 31);
  EXPECT_NEAR(gps.GetSpeed(), 50, 0.05);
}

TEST_F(DeviceGpsTest, AccuracyModeRejectsJumpsOfTheSpeed) {
  gps.setAccuracyMode(true);
  GpsState state;
  state.speedKmh = 50;
  for (int s = 0; s < 7; ++s) Second(state);
  ASSERT_TRUE(gps.IsValid());
  for (int s = 0; s < 31; ++s) Second(state);
  // From standstill only below 10 km/h is believed.
  EXPECT_EQ(gps.GetSpeed(), 0);
  state.speedKmh = 8;
  Second(state);
  EXPECT_NEAR(gps.GetSpeed(), 8, 0.05);
  state.speedKmh = 17;
  Second(state);  // 9 above: taken
  EXPECT_NEAR(gps.GetSpeed(), 17, 0.05);
  state.speedKmh = 50;
  Second(state);  // 33 above a speed over 10: rejected
  EXPECT_NEAR(gps.GetSpeed(), 17, 0.05);
  state.speedKmh = 36;
  Second(state);  // 19 above: taken
  EXPECT_NEAR(gps.GetSpeed(), 36, 0.05);
  state.speedKmh = 60;
  Second(state);  // 24 above: rejected
  EXPECT_NEAR(gps.GetSpeed(), 36, 0.05);
  state.speedKmh = 5;
  Second(state);  // slower is always taken
  EXPECT_NEAR(gps.GetSpeed(), 5, 0.05);
}

TEST_F(DeviceGpsTest, OtherTalkersSatelliteReportsAreDropped) {
  const unsigned gl = Take(NmeaWriter::Sentence("GLGSV,1,1,01,65,10,100,30"));
  EXPECT_EQ(gl, 0u);
  EXPECT_EQ(gps.GetParser().satellites, 0);
  EXPECT_EQ(Take(NmeaWriter::Sentence("GPGSV,1,1,01,12,10,100,30")), NMEA_SATELLITE_SET);
  EXPECT_EQ(gps.GetParser().satellites, 1);
  // Another talker's position is taken like GPS's.
  EXPECT_NE(Take(NmeaWriter::Sentence("GNRMC,000001,A,3724.06,N,12706.51,E,0.0,0.0,010126,,,A")) & NMEA_LATLON_SET, 0u);
}

TEST_F(DeviceGpsTest, GarbageResynchronisesOnTheNextSentence) {
  LogCapture log;
  const std::string sentence = NmeaWriter::Sentence("GPRMC,000001,A,3724.06,N,12706.51,E,0.0,0.0,010126,,,A");
  EXPECT_NE(Take("\x01\x02noise" + sentence) & NMEA_LATLON_SET, 0u);
  EXPECT_TRUE(log.Contains("[GPS]NMEA start bit change 7 -> 0"));
  // A line of more than 255 bytes is dropped; the next one is read.
  EXPECT_EQ(Take(std::string(300, 'x') + "\n"), 0u);
  EXPECT_NE(Take(sentence) & NMEA_LATLON_SET, 0u);
}

TEST_F(DeviceGpsTest, APortWhoseModuleLeftReadsAsItsEnd) {
  unsigned mask = 0;
  EXPECT_EQ(gps.OnReceive(&mask), 0) << "nothing sent yet";
  module.Leave();
  pollfd entry = {gps.GetHandle(), POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, static_cast<int>(WaitBound().count())), 1);
  EXPECT_NE(entry.revents & POLLHUP, 0);
  EXPECT_EQ(gps.OnReceive(&mask), -1);
}

TEST_F(DeviceGpsTest, UbloxConfigurationAdvancesOnItsAcknowledgements) {
  gps.WriteCommand();
  EXPECT_EQ(gps.GetConfigStep(), 1);
  const std::string written = module.Received(500ms);
  ASSERT_GE(written.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(written[2]), 0x06);
  EXPECT_EQ(static_cast<uint8_t>(written[3]), 0x23);
  gps.WriteCommand();
  EXPECT_EQ(gps.GetConfigStep(), 1);  // waits for the acknowledgement
  const char wrongAck[] = {'\xB5', 'b', 5, 1, 2, 0, 6, 0x24, 0x32, 0x5B};
  Take(std::string(wrongAck, sizeof(wrongAck)));
  EXPECT_EQ(gps.GetConfigStep(), 1);
  const char ack[] = {'\xB5', 'b', 5, 1, 2, 0, 6, 0x23, 0x31, 0x5A};
  Take(std::string(ack, sizeof(ack)));
  EXPECT_EQ(gps.GetConfigStep(), 2);
}

TEST_F(DeviceGpsTest, ColdAndHotStartsAreWrittenByTheCommandPass) {
  for (int i = 0; i < 8; ++i) gps.WriteCommand();  // past the first configuration message
  module.Received(200ms);
  gps.SendColdStart();
  gps.WriteCommand();
  std::string written = module.Received(500ms);
  EXPECT_NE(written.find("$PMTK104*37\r\n"), std::string::npos);
  EXPECT_EQ(written.compare(0, 4, "\xB5\x62\x06\x04"), 0);
  gps.SendHotStart();
  gps.WriteCommand();
  written = module.Received(500ms);
  EXPECT_NE(written.find("$PMTK101*32\r\n"), std::string::npos);
}

TEST(DeviceGpsPreTest, PassesWithAModuleAndFailsWithoutOne) {
  TestRoot root;
  ExecutorProcess executor(root);
  ASSERT_TRUE(executor.Start()) << executor.Output();
  {
    DeviceGps gps;
    gps.gpsPreTest();
    EXPECT_EQ(gps.GetGpsPreTestRes(), 1);  // no port
  }
  {
    ModuleEnd silent(root);
    DeviceGps gps;
    const auto start = std::chrono::steady_clock::now();
    gps.gpsPreTest();
    EXPECT_EQ(gps.GetGpsPreTestRes(), 1);  // nothing within 2 s
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  }
  unlink(root.Path("/dev/ttyS7").c_str());
  GpsProcess module(root);
  ASSERT_TRUE(module.Start({"--speed", "36", "--ublox"})) << module.Output();
  DeviceGps gps;
  gps.gpsPreTest();
  EXPECT_EQ(gps.GetGpsPreTestRes(), 0);

  // The thread against the simulated u-blox module: configured, valid,
  // never a valid fix without its position.
  std::atomic<int> validCalls{0};
  std::atomic<int> validWithoutPosition{0};
  gps.SetFixCallback([&](double, double, double latitude, double longitude, int satellites, bool valid) {
    if (valid && satellites == 8) validCalls.fetch_add(1);
    if (valid && latitude == 0 && longitude == 0) validWithoutPosition.fetch_add(1);
  });
  gps.OpenDevice();
  ASSERT_EQ(gps.Start(0, 0), 0);
  EXPECT_TRUE(WaitUntil([&] { return validCalls.load() > 0; }));
  EXPECT_EQ(validWithoutPosition.load(), 0);
  EXPECT_EQ(gps.GetConfigStep(), DeviceGps::kConfigDone);
  gps.StopUntilExit();
}

}  // namespace
