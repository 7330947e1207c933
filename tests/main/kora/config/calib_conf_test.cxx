// The settings record's layout and constructor defaults.
#include "main/kora/config/calib_conf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "main/kora/config/config_json.h"

namespace {

// Checks byte by byte and stops at the first nonzero byte. A size of 0 gives true.
bool AllZero(const void* data, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The unary plus on some fields turns each one into a plain int value before it reaches EXPECT_EQ,
// so the macro never binds a reference to the field itself.
TEST(CalibConfTest, ConstructorDefaults) {
  const calib_conf c;
  EXPECT_EQ(+c.MAGIC, 0);
  // A freshly built record must not read as configured. With MAGIC at 0 the masked value is 0, so
  // this holds as long as kConfiguredBits has any bit set.
  EXPECT_NE(c.MAGIC & calib_conf::kConfiguredBits, calib_conf::kConfiguredBits);
  EXPECT_EQ(+c.CAN.Baudrate, 500000);
  EXPECT_EQ(c.CAN.Speed.Type, 10);
  EXPECT_EQ(+c.CAN.Speed.Mid, 790);
  EXPECT_EQ(c.CAN.Speed.Mpos, 6);
  EXPECT_EQ(+c.CAN.Speed.Lid, 790);
  EXPECT_EQ(c.CAN.Speed.Lpos, 8);
  EXPECT_EQ(+c.CAN.Speed.Factor, 5000);
  EXPECT_EQ(+c.CAN.Speed.Base, 0);
  // The left and right turn signals share one set of defaults, so one loop checks both through
  // pointers to their fields.
  for (const CanBitSignal* turn : {&c.CAN.Left, &c.CAN.Right}) {
    EXPECT_EQ(turn->Type, 10);
    EXPECT_EQ(+turn->Id, 1680);
    EXPECT_EQ(turn->Pos, 3);
    EXPECT_EQ(turn->PosBit, 0);
    EXPECT_TRUE(turn->Active);
    EXPECT_EQ(+turn->Delay, 60);
  }
  EXPECT_EQ(c.Miscellaneous.FMSBaudrate, 1);
  EXPECT_EQ(c.Miscellaneous.limit_fillout, 160);
  EXPECT_TRUE(c.Miscellaneous.powerOnSoundEn);
  EXPECT_FALSE(c.Miscellaneous.InformationDisplay);
  EXPECT_EQ(+c.Miscellaneous.absence_working_speed, 100);
  EXPECT_EQ(c.Speed.Signal, 1);
  EXPECT_STREQ(c.Timezone, "Asia/Seoul");
  // The eight reserved bytes are compared as a raw table, byte for byte, against the constructor's
  // fill.
  const uint8_t reserved[] = {227, 7, 0, 0, 1, 1, 0, 0};
  EXPECT_EQ(std::memcmp(c.dvr_reserved, reserved, sizeof(reserved)), 0);
  EXPECT_TRUE(c.DVR.VoiceRecording);
  EXPECT_EQ(c.DVR.RecordPreTime, 15);
  EXPECT_TRUE(c.DSM.HWSwitchLock);
  EXPECT_EQ(c.DSM.WorkingSpeed, 5);
  // The loop variable is a uint8_t copy, so each of the eight fill-out thresholds is compared by
  // value against 40.
  for (uint8_t fillOut : {c.DSM.FillOut, c.DSM.FillOutDrow, c.DSM.FillOutDist, c.DSM.FillOutYawn, c.DSM.FillOutPhone,
                          c.DSM.FillOutSmoke, c.DSM.FillOutHeaddown, c.DSM.FillOutSeatbelt}) {
    EXPECT_EQ(fillOut, 40);
  }
  EXPECT_EQ(c.DSM.Drowsiness.Enable, 1);
  EXPECT_EQ(c.DSM.Drowsiness.WarningSound, 1);
  EXPECT_EQ(c.DSM.Drowsiness.Vibration, 1);
  EXPECT_EQ(c.DSM.Drowsiness.Sensitivity, 2);
  EXPECT_EQ(c.DSM.Seatbelt.Enable, 1);
  EXPECT_EQ(c.DSM.Seatbelt.WarningSound, 1);
  EXPECT_EQ(c.DSM.Seatbelt.Vibration, 0);
  EXPECT_EQ(c.DSM.Seatbelt.DriverPos, 1);
  EXPECT_STREQ(c.ETH.IP, "10.0.0.18");
  EXPECT_EQ(+c.ETH.FMSIPORT, 8888);
  EXPECT_STREQ(c.VSTREAM.NIC, "eth0");
  EXPECT_EQ(+c.VSTREAM.PORT, 8080);
  EXPECT_EQ(+c.VSTREAM.PORTR, 8554);
  EXPECT_STREQ(c.VSTREAM.SCOPE_LC, "country/korea");
}

// Both strings must be followed by zeros up to the end of their fixed field. The check starts at
// the terminator, which is offset 4 for "NONE" and 3 for "DSM", so no leftover bytes trail the
// text.
TEST(CalibConfTest, TextsEndInsideTheirZeroedFields) {
  const calib_conf c;
  EXPECT_STREQ(c.Miscellaneous.vidori_uuid, "NONE");
  EXPECT_TRUE(AllZero(c.Miscellaneous.vidori_uuid + 4, sizeof(c.Miscellaneous.vidori_uuid) - 4));
  EXPECT_STREQ(c.VSTREAM.MODEL, "DSM");
  EXPECT_TRUE(AllZero(c.VSTREAM.MODEL + 3, sizeof(c.VSTREAM.MODEL) - 3));
}

// Sub-records and arrays with no default are checked as raw bytes. Any nonzero byte, padding
// included, fails the check.
TEST(CalibConfTest, FieldsWithoutDefaultAreZero) {
  const calib_conf c;
  EXPECT_TRUE(AllZero(&c.CAN.Brake, sizeof(c.CAN.Brake)));
  EXPECT_TRUE(AllZero(&c.CAN.RPM, sizeof(c.CAN.RPM)));
  EXPECT_TRUE(AllZero(c.CAN.Speed.reserved, sizeof(c.CAN.Speed.reserved)));
  EXPECT_EQ(c.CAN.SeatBelt.Type, 0);
  EXPECT_FALSE(c.CAN.can_tx_en);
  EXPECT_EQ(c.DSM.Noface_enable, 0);
  EXPECT_EQ(+c.DSM.seatbelt_vibration_off, 0);
  EXPECT_TRUE(AllZero(&c.TELTONIKA_MISCELLANEOUS, sizeof(c.TELTONIKA_MISCELLANEOUS)));
  EXPECT_TRUE(AllZero(c.req_reserved, sizeof(c.req_reserved)));
  EXPECT_TRUE(AllZero(&c.SD_INFO, sizeof(c.SD_INFO)));
}

// A key whose absence from a stored text means "on" is on in a record that
// was never stored: the covered-lens and absence sounds (0 names no file).
TEST(CalibConfTest, SoundSwitchesDefaultToTheirMissingValue) {
  // One record is built by the constructor and the other is parsed from an empty object. Both must
  // agree on the two sound switches.
  const calib_conf constructed;
  calib_conf parsed;
  ASSERT_TRUE(ConfigJson::Parse("{}", false, &parsed));
  EXPECT_EQ(constructed.Miscellaneous.cam_blk_sound, 1);
  EXPECT_EQ(constructed.Miscellaneous.absence_alarm_sound, 1);
  EXPECT_EQ(constructed.Miscellaneous.cam_blk_sound, parsed.Miscellaneous.cam_blk_sound);
  EXPECT_EQ(constructed.Miscellaneous.absence_alarm_sound, parsed.Miscellaneous.absence_alarm_sound);
}

// Each expected offset is the sum of a section's start and the field's place within it. For
// example, 364 + 50 = 414 and 466 + 130 = 596.
TEST(CalibConfTest, ThirtyTwoBitFieldsSitAtOddPlaces) {
  // Code elsewhere copies these by position.
  EXPECT_EQ(offsetof(calib_conf, Miscellaneous.absence_working_speed), 231u + 57u);
  EXPECT_EQ(offsetof(calib_conf, DSM.CalibrationRange), 364u + 50u);
  EXPECT_EQ(offsetof(calib_conf, ETH.FMSIPORT), 466u + 130u);
  calib_conf c;
  // A negative value is written through the field and read back with memcpy from byte 414. Because
  // memcpy needs no alignment, the round trip shows that the field lies at that offset and holds a
  // 32-bit signed value.
  c.DSM.CalibrationRange = -123456;
  int32_t copy;
  std::memcpy(&copy, reinterpret_cast<const unsigned char*>(&c) + 414, sizeof(copy));
  EXPECT_EQ(copy, -123456);
}

}  // namespace
