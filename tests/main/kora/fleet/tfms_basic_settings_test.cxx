// The Teltonika unit's basic settings: 0x99 answered with message 0x06, a
// 0x98 built from that answer changing only the working speeds and
// "absence_save", the working-speed switch, the values standing for one
// bit (Distraction "Enable" 2, "Camerablock" 2) both ways, 25 faces sent as
// 20, a bad CRC refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "main/kora/fleet/teltonika_basic_settings.h"
#include "tests/main/kora/fleet/tfms_test_fixture.h"

namespace {

using teltonika::Bytes;

// Answers comes from TFMSTestFixture and returns the frames sent back for one request frame.
class TFMSBasicSettingsTest : public TFMSTestFixture {
 protected:
  // The 0x06 answer to 0x99.
  Bytes Report() {
    // The answer is 233 bytes: a 223-byte payload plus the 10 bytes of header, id, command and CRC
    // that teltonika::Frame adds.
    const auto answers = Answers(teltonika::Frame(0x0909, 0x99));
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty()) return {};
    EXPECT_EQ(answers[0].size(), 233u);
    EXPECT_EQ(answers[0][7], 0x06);
    return answers[0];
  }
  // The 0x98 request a unit builds from a 0x06 answer.
  static Bytes RequestFrom(const Bytes& report) {
    // The payload holds report bytes 8..18, byte 24 and bytes 226..230, 17 bytes in all. Report
    // byte 24 therefore lands at payload byte 11.
    Bytes payload(report.begin() + 8, report.begin() + 19);
    payload.push_back(report[24]);
    payload.insert(payload.end(), report.begin() + 226, report.begin() + 231);
    return teltonika::Frame(0x0A0A, 0x98, payload);
  }
};

TEST_F(TFMSBasicSettingsTest, TheReportSentBackChangesOnlyTheWorkingSpeeds) {
  conf->DSM.Drowsiness = {1, 2, 1, 2};
  conf->DSM.WorkingSpeedType = 0;
  conf->DSM.WorkingSpeed = 3;
  conf->DSM.WorkingSpeedDrow = 5;
  conf->DSM.FillOutDrow = 7;
  conf->TELTONIKA_MISCELLANEOUS.save_drowsiness_evt_info = true;
  conf->Miscellaneous.absence_save = false;
  const Bytes report = Report();
  // Drowsiness {1,2,1,2} packs into one byte: bit 0, bits 1..2, bit 3 and bits 4..5, which gives
  // 1+4+8+32 = 0x2D.
  EXPECT_EQ(report[8], 0x01 | (2 << 1) | (1 << 3) | (2 << 4));
  EXPECT_EQ(report[18] & 0x04, 0x04);
  EXPECT_EQ(report[24] & 0x01, 0x01);
  EXPECT_EQ(report[226], 7);

  // After the round trip only these fields may differ. With WorkingSpeedType 0 the request yields
  // WorkingSpeed 8 and zeros for every per-event speed. Bit 0 of byte 24, set here with
  // save_drowsiness_evt_info true, comes back as absence_save true, where it was false before.
  calib_conf expected = *conf;
  EXPECT_TRUE(Answers(RequestFrom(report)).empty());
  expected.DSM.WorkingSpeed = 8;
  expected.DSM.WorkingSpeedDrow = expected.DSM.WorkingSpeedDist = expected.DSM.WorkingSpeedYawn = 0;
  expected.DSM.WorkingSpeedPhone = expected.DSM.WorkingSpeedSmoke = 0;
  expected.Miscellaneous.absence_save = true;
  EXPECT_EQ(std::memcmp(&expected, conf, sizeof(expected)), 0);
  // And it is saved.
  ConfigManager::Destroy();
  // A fresh instance re-reads the saved settings. `conf` is taken again because the old pointer
  // came from the destroyed instance.
  ASSERT_TRUE(ConfigManager::Instance()->Init());
  EXPECT_TRUE(ConfigManager::Instance()->GetCalibConf()->Miscellaneous.absence_save);
  conf = ConfigManager::Instance()->GetCalibConf();
}

TEST_F(TFMSBasicSettingsTest, WorkingSpeedTypeSwitchesTheWorkingSpeeds) {
  struct Case {
    uint8_t type;
    uint8_t single;
    uint8_t perEvent;
  };
  // The cases run in order, the second starting from the settings the first left: type 1 gives
  // single 0 and per-event 8; type 0 gives single 8 and per-event 0.
  for (const Case& c : {Case{1, 0, 8}, Case{0, 8, 0}}) {
    conf->DSM.WorkingSpeedType = c.type;
    EXPECT_TRUE(Answers(RequestFrom(Report())).empty());
    EXPECT_EQ(conf->DSM.WorkingSpeedType, c.type);
    EXPECT_EQ(conf->DSM.WorkingSpeed, c.single);
    for (uint8_t speed : {conf->DSM.WorkingSpeedDrow, conf->DSM.WorkingSpeedDist, conf->DSM.WorkingSpeedYawn,
                          conf->DSM.WorkingSpeedPhone, conf->DSM.WorkingSpeedSmoke}) {
      EXPECT_EQ(speed, c.perEvent);
    }
  }
}

TEST_F(TFMSBasicSettingsTest, ValuesStandingForOneBitRoundTrip) {
  struct Case {
    uint8_t distraction;
    uint8_t cameraBlock;
    uint8_t reportBit7;
    uint8_t reportBit3;
  };
  // Value 2 of both settings sets bit 7 of byte 24 and bit 3 of byte 18. Values 1, 0 and
  // Camerablock 3 set neither, yet every value comes back unchanged.
  const Case cases[] = {{2, 2, 0x80, 0x08}, {1, 1, 0, 0}, {0, 0, 0, 0}, {1, 3, 0, 0}};
  for (const Case& c : cases) {
    conf->DSM.Distraction.Enable = c.distraction;
    conf->Miscellaneous.Camerablock = c.cameraBlock;
    const Bytes report = Report();
    EXPECT_EQ(report[9] & 1, c.distraction != 0 ? 1 : 0);
    EXPECT_EQ(report[24] & 0x80, c.reportBit7);
    EXPECT_EQ(report[18] & 0x08, c.reportBit3);
    EXPECT_TRUE(Answers(RequestFrom(report)).empty());
    EXPECT_EQ(conf->DSM.Distraction.Enable, c.distraction);
    EXPECT_EQ(conf->Miscellaneous.Camerablock, c.cameraBlock);
  }
  // A clear bit changes a setting that held its value.
  conf->Miscellaneous.Camerablock = 2;
  conf->DSM.Distraction.Enable = 2;
  Bytes report = Report();
  report[24] &= 0x7F;
  report[18] &= ~0x08;
  report[9] &= ~1;
  EXPECT_TRUE(Answers(RequestFrom(report)).empty());
  EXPECT_EQ(conf->Miscellaneous.Camerablock, 1);
  EXPECT_EQ(conf->DSM.Distraction.Enable, 0);
}

TEST_F(TFMSBasicSettingsTest, ABadCrcChangesNothing) {
  Bytes request = RequestFrom(Report());
  // Flipping a payload bit after the CRC was computed breaks the CRC. The single answer's bytes
  // 7..10 are F6 98 01 00, and the settings stay as they were.
  request[8] ^= 0x01;
  const calib_conf before = *conf;
  const auto answers = Answers(request);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(Bytes(answers[0].begin() + 7, answers[0].begin() + 11), (Bytes{0xF6, 0x98, 1, 0}));
  EXPECT_EQ(std::memcmp(&before, conf, sizeof(before)), 0);
  // One byte shorter than the 17-byte payload RequestFrom builds; the answer carries 5 at byte 10.
  const auto shortRequest = Answers(teltonika::Frame(1, 0x98, Bytes(16, 0)));
  ASSERT_EQ(shortRequest.size(), 1u);
  EXPECT_EQ(shortRequest[0][10], 5);
}

TEST(TeltonikaBasicSettingsTest, TwentyFiveFacesAreSentAsTwenty) {
  calib_conf conf;
  TeltonikaBasicSettings::Report report;
  report.version = {2, 8, 3};
  for (int i = 0; i < 25; ++i) report.faceNames.push_back("DRIVER" + std::to_string(i) + "XYZ");
  const auto payload = TeltonikaBasicSettings::Build(conf, report);
  // Each name takes a 10-byte slot from payload byte 18, read here as a 9-character string. Twenty
  // slots end at byte 218, and five more bytes make 223; they are the ones RequestFrom reads from
  // report bytes 226..230.
  EXPECT_EQ(payload[11], 2);
  EXPECT_EQ(payload[13], 3);
  EXPECT_EQ(payload[17], 20);  // frame byte 25
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data() + 18)), "DRIVER0XY");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data() + 18 + 19 * 10)), "DRIVER19X");
  EXPECT_EQ(payload.size(), 223u);
}

}  // namespace
