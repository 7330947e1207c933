// The vehicle signals decoded from relayed CAN data by the settings, and
// settings that cannot be used.
#include "main/kora/serial/vehicle_signal_decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "main/kora/config/calib_conf.h"
#include "tests/support/log_capture.h"

namespace {

using Data = std::vector<uint8_t>;

// The defaults of the settings record: speed on 0x316 byte 6, turn signals
// on 0x690 byte 3 bit 0, no brake, no engine speed.
_CAN_DATA Defaults() { return calib_conf().CAN; }

// Builds an 8-byte data field that is zero except at the given (position, value) pairs. Positions
// must lie in 0..7, because data[] is written without a bounds check.
Data Bytes(std::initializer_list<std::pair<int, uint8_t>> set) {
  Data data(8, 0);
  for (const auto& [at, value] : set) data[static_cast<size_t>(at)] = value;
  return data;
}

// Each case starts from the defaults, applies its own tweak, and then reads the speed from its
// bytes.
TEST(VehicleSignalDecoderTest, SpeedFollowsTheSettings) {
  struct Case {
    const char* name;
    std::function<void(_CAN_DATA&)> settings;
    bool factory;
    Data data;
    unsigned speed;
  };
  // In the second case the raw word is 60 * 256 + 200 = 15560. At 19.53 / 5000 a unit that is
  // about 60.8, and the case expects 61.
  const Case cases[] = {
      {"default layout", [](_CAN_DATA&) {}, false, Bytes({{6, 60}}), 60},
      // 19.53 / 5000 per unit of the raw word: byte 6 high, no low byte.
      {"high and low byte", [](_CAN_DATA& c) { c.Speed.Lpos = 7; }, false, Bytes({{6, 60}, {7, 200}}), 61},
      // The high byte at Base counts 0: the low byte alone (without Base
      // the same bytes read 11).
      {"Base 10, high byte at Base", [](_CAN_DATA& c) {
         // With Base 10 the high byte 10 counts as 0, so only the low byte's 200 * 19.53 / 5000,
         // about 0.78, is left, and the case expects 1.
         c.Speed.Base = 10;
         c.Speed.Lpos = 7;
       },
       false, Bytes({{6, 10}, {7, 200}}), 1},
      {"Base 10, two above Base", [](_CAN_DATA& c) {
         // (12 - 10) * 256 = 512 raw units, and 512 * 19.53 / 5000 = 2.0, hence 2.
         c.Speed.Base = 10;
         c.Speed.Lpos = 7;
       },
       false, Bytes({{6, 12}, {7, 0}}), 2},
      {"factory test frame", [](_CAN_DATA& c) { c.Speed.Type = 0; }, true, Bytes({{6, 60}}), 60},
      {"speed not from CAN", [](_CAN_DATA& c) { c.Speed.Type = 9; }, false, Bytes({{6, 60}}), 0},
  };
  // A fresh decoder per case, so no case sees another's configuration or its logged complaints.
  for (const Case& c : cases) {
    _CAN_DATA can = Defaults();
    c.settings(can);
    VehicleSignalDecoder decoder("test");
    decoder.Configure(can, c.factory);
    // In factory mode the speed is looked for on the decoder's fixed factory identifier rather
    // than Speed.Mid. This holds even though that case sets Speed.Type to 0.
    const uint32_t id = c.factory ? VehicleSignalDecoder::kFactorySpeedId : static_cast<uint32_t>(can.Speed.Mid);
    // An expected speed of 0 marks a signal that should be off. Only its failure to match is
    // checked, and Speed is never called for it.
    if (c.speed == 0) {
      EXPECT_FALSE(decoder.Matches(VehicleSignal::kSpeed, id)) << c.name;
      continue;
    }
    ASSERT_TRUE(decoder.Matches(VehicleSignal::kSpeed, id)) << c.name;
    EXPECT_EQ(decoder.Speed(c.data.data()), c.speed) << c.name;
  }
}

TEST(VehicleSignalDecoderTest, EngineSpeedAndBitSignals) {
  _CAN_DATA can = Defaults();
  can.RPM = {10, 0x280, 2, 0x280, 3, 5000, 0, {}};
  can.Brake = {10, 0x329, 1, 4, true, 60, {}};
  can.Left.Active = false;
  VehicleSignalDecoder decoder("test");
  decoder.Configure(can, false);

  ASSERT_TRUE(decoder.Matches(VehicleSignal::kRpm, 0x280));
  // (0x1F * 256 + 0x40) * 1250 / 5000 = 2000.
  EXPECT_EQ(decoder.Rpm(Bytes({{2, 0x1F}, {3, 0x40}}).data()), 2000);

  ASSERT_TRUE(decoder.Matches(VehicleSignal::kBrake, 0x329));
  // The brake sits at byte 1, bit 4, active high. 0x10 sets only that bit, and 0xEF sets every bit
  // but that one.
  EXPECT_TRUE(decoder.On(VehicleSignal::kBrake, Bytes({{1, 0x10}}).data()));
  EXPECT_FALSE(decoder.On(VehicleSignal::kBrake, Bytes({{1, 0xEF}}).data()));
  // Active 0: the bit clear means on.
  ASSERT_TRUE(decoder.Matches(VehicleSignal::kLeft, 1680));
  // 1680 is 0x690, the defaults' turn signal identifier. With Left made active low, 0xFE clears
  // bit 0 (on) and 0x01 sets it (off).
  EXPECT_TRUE(decoder.On(VehicleSignal::kLeft, Bytes({{3, 0xFE}}).data()));
  EXPECT_FALSE(decoder.On(VehicleSignal::kLeft, Bytes({{3, 0x01}}).data()));
  // Right keeps the default polarity on the same byte and bit, so the set bit that turns Left off
  // turns Right on.
  EXPECT_TRUE(decoder.On(VehicleSignal::kRight, Bytes({{3, 0x01}}).data()));
}

TEST(VehicleSignalDecoderTest, SeatBeltOnlyWhenItsTypeSaysCan) {
  _CAN_DATA can = Defaults();
  // Type 0 keeps the seat belt off CAN despite a full layout (byte 3, bit 2, active high).
  can.SeatBelt = {0, 0x18FEF100, 3, 2, true, 0, {}};
  VehicleSignalDecoder decoder("test");
  decoder.Configure(can, false);
  EXPECT_FALSE(decoder.Matches(VehicleSignal::kSeatbelt, 0x18FEF100));
  // Configuring the same decoder again picks up the new type. 0x04 sets only bit 2, and 0xFB
  // clears only it.
  can.SeatBelt.Type = 10;
  decoder.Configure(can, false);
  ASSERT_TRUE(decoder.Matches(VehicleSignal::kSeatbelt, 0x18FEF100));
  EXPECT_TRUE(decoder.On(VehicleSignal::kSeatbelt, Bytes({{3, 0x04}}).data()));
  EXPECT_FALSE(decoder.On(VehicleSignal::kSeatbelt, Bytes({{3, 0xFB}}).data()));
  // Bit 8 lies outside a byte, so the signal drops out again.
  can.SeatBelt.PosBit = 8;
  decoder.Configure(can, false);
  EXPECT_FALSE(decoder.Matches(VehicleSignal::kSeatbelt, 0x18FEF100));
}

TEST(VehicleSignalDecoderTest, UnusableSettingsLeaveTheSignalUnconfigured) {
  struct Case {
    const char* name;
    std::function<void(_CAN_DATA&)> settings;
    VehicleSignal signal;
    uint32_t id;
    const char* logged;
  };
  // Byte positions outside 0..7 and factors of zero or below are refused. 790 is 0x316, the
  // default speed identifier, and 1680 is 0x690.
  const Case cases[] = {
      {"speed position 200", [](_CAN_DATA& c) { c.Speed.Mpos = 200; }, VehicleSignal::kSpeed, 790,
       "speed signal not used: byte position 200"},
      {"speed factor 0", [](_CAN_DATA& c) { c.Speed.Factor = 0; }, VehicleSignal::kSpeed, 790,
       "speed signal not used: factor 0"},
      {"speed factor negative", [](_CAN_DATA& c) { c.Speed.Factor = -5; }, VehicleSignal::kSpeed, 790,
       "speed signal not used: factor -5"},
      {"left bit 9", [](_CAN_DATA& c) { c.Left.PosBit = 9; }, VehicleSignal::kLeft, 1680,
       "left turn signal not used: bit 9"},
      {"right position 8", [](_CAN_DATA& c) { c.Right.Pos = 8; }, VehicleSignal::kRight, 1680,
       "right turn signal not used: byte position 8"},
      {"engine speed high position 9", [](_CAN_DATA& c) { c.RPM = {10, 0x280, 9, 0x280, 3, 5000, 0, {}}; },
       VehicleSignal::kRpm, 0x280, "engine speed signal not used: byte position 9"},
      {"engine speed low position 12", [](_CAN_DATA& c) { c.RPM = {10, 0x280, 2, 0x280, 12, 5000, 0, {}}; },
       VehicleSignal::kRpm, 0x280, "engine speed signal not used: byte position 12"},
      {"engine speed factor 0", [](_CAN_DATA& c) { c.RPM = {10, 0x280, 2, 0x280, 3, 0, 0, {}}; },
       VehicleSignal::kRpm, 0x280, "engine speed signal not used: factor 0"},
  };
  // The capture is made per case, so its counts see only this case's lines.
  for (const Case& c : cases) {
    LogCapture log;
    _CAN_DATA can = Defaults();
    c.settings(can);
    VehicleSignalDecoder decoder("test");
    decoder.Configure(can, false);
    EXPECT_FALSE(decoder.Matches(c.signal, c.id)) << c.name;
    EXPECT_EQ(log.Count(c.logged), 1) << c.name << ": " << log.Text();
    // Said once: the same settings again say nothing more.
    decoder.Configure(can, false);
    // Counting the shared phrase "not used" proves the second Configure logged nothing for any
    // signal.
    EXPECT_EQ(log.Count("not used"), 1) << c.name;
  }
  // A low speed position of 8 or more still means "no low byte".
  _CAN_DATA can = Defaults();
  // Unlike Mpos, an out-of-range Lpos is not refused. It reads as "no low byte", so byte 6 alone
  // still gives 60.
  can.Speed.Lpos = 200;
  VehicleSignalDecoder decoder("test");
  decoder.Configure(can, false);
  EXPECT_EQ(decoder.Speed(Bytes({{6, 60}}).data()), 60);
}

TEST(VehicleSignalDecoderTest, IdentifierZeroMatchesNothing) {
  _CAN_DATA can{};
  VehicleSignalDecoder decoder("test");
  decoder.Configure(can, false);
  for (VehicleSignal signal :
       {VehicleSignal::kSpeed, VehicleSignal::kRpm, VehicleSignal::kLeft, VehicleSignal::kRight, VehicleSignal::kBrake}) {
    // Only identifier 0 is asked, so every signal must refuse it whether or not it is in use.
    EXPECT_FALSE(decoder.Matches(signal, 0));
  }
  // Turned on but with identifier 0: still nothing.
  can.Speed.Type = 10;
  can.Speed.Factor = 5000;
  can.Left.Type = 10;
  can.Brake.Type = 10;
  can.RPM.Type = 10;
  can.RPM.Factor = 5000;
  decoder.Configure(can, false);
  EXPECT_FALSE(decoder.Matches(VehicleSignal::kSpeed, 0));
  EXPECT_FALSE(decoder.Matches(VehicleSignal::kLeft, 0));
  EXPECT_FALSE(decoder.Matches(VehicleSignal::kRpm, 0));
}

}  // namespace
