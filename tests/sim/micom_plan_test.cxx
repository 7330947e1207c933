// The simulated micro-controller's vehicle plan (spans on the scenario
// clock, the CAN layout over the settings' defaults, refused texts) and its
// encoder, checked against the device's own decoder: what the device reads
// back from an encoded frame is what the plan says.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "main/kora/config/calib_conf.h"
#include "main/kora/serial/vehicle_signal_decoder.h"
#include "sim/micom/can_encoder.h"
#include "sim/micom/vehicle_plan.h"

namespace {

TEST(VehiclePlanTest, SpansHoldFromTheirStartAndTheOneBegunLastWins) {
  VehiclePlan plan;
  std::string error;
  ASSERT_TRUE(plan.Parse(R"({"spans": [{"from": 0, "to": 100, "speed": 60, "rpm": 1800},
                                       {"from": 10, "to": 20, "speed": 20, "left": true, "brake": true}]})",
                         &error))
      << error;
  EXPECT_EQ(plan.At(5).Describe(), "60 km/h");
  EXPECT_EQ(plan.At(5).rpm, 1800);
  EXPECT_EQ(plan.At(10).Describe(), "20 km/h, left, brake");
  EXPECT_EQ(plan.At(20).Describe(), "60 km/h");
  // Outside every span: standing, everything off.
  EXPECT_EQ(plan.At(100), VehicleState());
  EXPECT_EQ(plan.At(100).Describe(), "0 km/h");
}

TEST(VehiclePlanTest, ThePowerSideAndTheBeltFollowTheSpans) {
  VehiclePlan plan;
  std::string error;
  ASSERT_TRUE(plan.Parse(R"({"layout": {"CANTx": {"can_tx_en": 1, "can_tx_id1": 419369524, "can_tx_id2": 2304}},
                             "spans": [{"from": 0, "to": 10, "speed": 60, "belt": true},
                                       {"from": 10, "to": 20, "voltage": 11.8, "ignition": false, "source": 8},
                                       {"from": 20, "to": 30, "mainpower_lost": true}]})",
                         &error))
      << error;
  EXPECT_EQ(plan.At(5).Describe(), "60 km/h, belt");
  // Outside a span that says otherwise: ignition on, 12.0 V, main power.
  EXPECT_EQ(plan.At(5).DescribePower(), "12.0 V, ignition on");
  EXPECT_EQ(plan.At(15).DescribePower(), "11.8 V, ignition off");
  EXPECT_EQ(plan.At(15).source, 8);
  EXPECT_EQ(plan.At(25).DescribePower(), "12.0 V, ignition on, main power lost");
  EXPECT_EQ(plan.statusId1(), 0x18FF1234u);
  EXPECT_EQ(plan.statusId2(), 0x900u);
  VehiclePlan bad;
  EXPECT_FALSE(bad.Parse(R"({"spans": [{"from": 0, "to": 1, "voltage": 70}]})", &error));
  EXPECT_FALSE(bad.Parse(R"({"layout": {"CANTx": {"can_tx_id1": -1}}})", &error));
}

TEST(VehiclePlanTest, TheLayoutReplacesOnlyTheKeysItNames) {
  VehiclePlan plan;
  std::string error;
  ASSERT_TRUE(plan.Parse(R"({"layout": {"Speed": {"Mid": 291, "Mpos": 2, "Lpos": 3, "Factor": 1953},
                                        "Brake": {"Type": 10, "Id": 809, "Active": 0}}})",
                         &error))
      << error;
  const calib_conf defaults;
  // The record is packed: its fields are compared as copies.
  EXPECT_EQ(int32_t{plan.layout().Speed.Mid}, 291);
  EXPECT_EQ(plan.layout().Speed.Mpos, 2);
  EXPECT_EQ(int32_t{plan.layout().Speed.Factor}, 1953);
  EXPECT_EQ(plan.layout().Speed.Type, defaults.CAN.Speed.Type);
  EXPECT_EQ(int32_t{plan.layout().Brake.Id}, 809);
  EXPECT_FALSE(plan.layout().Brake.Active);
  EXPECT_EQ(int32_t{plan.layout().Left.Id}, int32_t{defaults.CAN.Left.Id});
  // No spans: the vehicle stands.
  EXPECT_EQ(plan.At(1), VehicleState());
}

TEST(VehiclePlanTest, BadPlansAreRefusedWithAReason) {
  const char* const texts[] = {
      "not json",
      "[]",
      R"({"spans": {}})",
      R"({"spans": [1]})",
      R"({"spans": [{"from": 1}]})",
      R"({"spans": [{"from": -1, "to": 2}]})",
      R"({"spans": [{"from": 0, "to": 1, "speed": 300}]})",
      R"({"spans": [{"from": 0, "to": 1, "left": "yes"}]})",
      R"({"layout": []})",
      R"({"layout": {"Speed": 3}})",
      R"({"layout": {"Left": {"Active": 2}}})",
      R"({"layout": {"RPM": {"Mid": -5}}})",
  };
  for (const char* text : texts) {
    VehiclePlan plan;
    std::string error;
    EXPECT_FALSE(plan.Parse(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// The signals the device decodes from the frames the encoder writes for
// every identifier of the layout.
struct Decoded {
  int speed = -1;
  int rpm = -1;
  bool left = false;
  bool right = false;
  bool brake = false;
  bool belt = false;
};

Decoded RoundTrip(const _CAN_DATA& layout, const VehicleState& state) {
  const CanEncoder encoder(layout);
  VehicleSignalDecoder device("test");
  device.Configure(layout, false);
  Decoded seen;
  const uint32_t ids[] = {static_cast<uint32_t>(layout.Speed.Mid), static_cast<uint32_t>(layout.RPM.Mid),
                          static_cast<uint32_t>(layout.Left.Id), static_cast<uint32_t>(layout.Right.Id),
                          static_cast<uint32_t>(layout.Brake.Id), static_cast<uint32_t>(layout.SeatBelt.Id)};
  for (uint32_t id : ids) {
    const std::array<uint8_t, 8> data = encoder.Data(id, state);
    if (device.Matches(VehicleSignal::kSpeed, id)) seen.speed = device.Speed(data.data());
    if (device.Matches(VehicleSignal::kRpm, id)) seen.rpm = device.Rpm(data.data());
    if (device.Matches(VehicleSignal::kLeft, id)) seen.left = device.On(VehicleSignal::kLeft, data.data());
    if (device.Matches(VehicleSignal::kRight, id)) seen.right = device.On(VehicleSignal::kRight, data.data());
    if (device.Matches(VehicleSignal::kBrake, id)) seen.brake = device.On(VehicleSignal::kBrake, data.data());
    if (device.Matches(VehicleSignal::kSeatbelt, id)) seen.belt = device.On(VehicleSignal::kSeatbelt, data.data());
  }
  return seen;
}

TEST(CanEncoderTest, TheDeviceDecodesWhatThePlanSays) {
  struct Layout {
    const char* name;
    void (*change)(_CAN_DATA&);
  };
  const Layout layouts[] = {
      // The settings' defaults: speed in one byte, both turn signals on one
      // bit, no brake or engine speed.
      {"defaults", [](_CAN_DATA&) {}},
      {"speed in two bytes, factor 1953",
       [](_CAN_DATA& can) {
         can.Speed.Mpos = 4;
         can.Speed.Lpos = 5;
         can.Speed.Factor = 1953;
       }},
      {"speed over a base of 10",
       [](_CAN_DATA& can) {
         can.Speed.Mpos = 6;
         can.Speed.Lpos = 7;
         can.Speed.Base = 10;
       }},
      {"turn signals, brake (on when clear) and engine speed apart",
       [](_CAN_DATA& can) {
         can.Right.Id = 0x691;
         can.Right.PosBit = 4;
         can.Brake = {10, 0x329, 1, 4, false, 60, {}};
         can.RPM = {10, 0x280, 2, 0x280, 3, 5000, 0, {}};
       }},
      // The CAN path reads the belt too (fastened when its bit is set), on
      // the speed's frame and on one of its own with an extended identifier.
      {"seat belt beside the speed",
       [](_CAN_DATA& can) { can.SeatBelt = {10, static_cast<int32_t>(can.Speed.Mid), 3, 2, true, 0, {}}; }},
      {"seat belt on an extended identifier", [](_CAN_DATA& can) { can.SeatBelt = {10, 0x18FEF100, 0, 7, true, 0, {}}; }},
  };
  const VehicleState states[] = {
      {0, 0, false, false, false},
      {60, 1800, true, false, true},
      {20, 750, false, true, false},
      {123, 3000, true, true, true},
      {60, 1800, false, false, false, /*belt=*/true},
  };
  for (const Layout& l : layouts) {
    _CAN_DATA layout = calib_conf().CAN;
    l.change(layout);
    const bool sharedTurnBit = layout.Left.Id == layout.Right.Id && layout.Left.Pos == layout.Right.Pos &&
                               layout.Left.PosBit == layout.Right.PosBit;
    for (const VehicleState& state : states) {
      SCOPED_TRACE(std::string(l.name) + ": " + state.Describe());
      const Decoded seen = RoundTrip(layout, state);
      EXPECT_EQ(seen.speed, static_cast<int>(state.speed));
      if (layout.RPM.Type == 10 && layout.RPM.Mid != 0) {
        // To the scale's step, never below.
        EXPECT_GE(seen.rpm, static_cast<int>(state.rpm));
        EXPECT_LE(seen.rpm, static_cast<int>(state.rpm) + 1);
      }
      if (sharedTurnBit) {
        // One bit for both: on while either is.
        EXPECT_EQ(seen.left, state.left || state.right);
        EXPECT_EQ(seen.right, state.left || state.right);
      } else {
        EXPECT_EQ(seen.left, state.left);
        EXPECT_EQ(seen.right, state.right);
      }
      if (layout.Brake.Type == 10 && layout.Brake.Id != 0) {
        EXPECT_EQ(seen.brake, state.brake);
      }
      if (layout.SeatBelt.Type == 10 && layout.SeatBelt.Id != 0) {
        EXPECT_EQ(seen.belt, state.belt);
      }
    }
  }
}

}  // namespace
