// The FMS link's frames as golden frames, read back by an independent
// Python reader: status (event bits gated by the working speeds, from the
// latched flags or the raw results), settings (face names capped at 20),
// the newer configuration frame both ways, snapshot, clip and relay blocks,
// the tracker acknowledgement.
#include "main/kora/fleet/fms_frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/kora/version.h"
#include "tests/main/kora/fleet/frame_decoder.h"

namespace {

using nlohmann::json;

// CalcCSum covers start to end inclusive and returns the negated sum in one byte: 0x10+0x20+0x30 =
// 0x60 gives 0xA0. A start past the end gives 0.
TEST(FmsFramesTest, SumCheckAndSpeedCodes) {
  const uint8_t bytes[] = {0x10, 0x20, 0x30};
  EXPECT_EQ(FmsFrames::CalcCSum(bytes, 0, 2), static_cast<uint8_t>(-0x60));
  EXPECT_EQ(FmsFrames::CalcCSum(bytes, 2, 1), 0);
  struct Case {
    int speed, unit, code;
  };
  // Unit 0 maps 15, 20 and 60 to codes 1, 2 and 7; unit 1 maps 10, 15 and 37 to 1, 3 and 7. A
  // speed off the list, such as 35 in unit 0 or 20 in unit 1, gets code 8, and 0 gets 0.
  const Case cases[] = {{0, 0, 0},  {15, 0, 1}, {60, 0, 7}, {61, 0, 8}, {35, 0, 8}, {10, 1, 1},
                        {37, 1, 7}, {38, 1, 8}, {15, 1, 3}, {20, 1, 8}, {20, 0, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(FmsFrames::GetSpeedSelection(c.speed, c.unit), c.code) << c.speed << " " << c.unit;
  }
  uint8_t code = 0, fill = 0;
  // Code 8 stores the speed as the fill value. With the last argument true, 120 in unit 0 is held
  // to 100 and 70 in unit 1 to 62; with it false, 70 is kept.
  FmsFrames::SetWorkingSpeed(120, 0, code, fill, true);
  EXPECT_EQ(code, 8);
  EXPECT_EQ(fill, 100);
  FmsFrames::SetWorkingSpeed(70, 1, code, fill, true);
  EXPECT_EQ(fill, 62);
  FmsFrames::SetWorkingSpeed(70, 1, code, fill, false);
  EXPECT_EQ(fill, 70);
}

TEST(FmsFramesTest, StatusFrameReadsBack) {
  FmsStatusInputs in;
  in.speed = 72;
  in.eventBits = 0x81;
  in.driver = FmsFrames::DriverField(false, 2, "PARK");
  in.recording = 2;
  in.gpsValid = true;
  in.latitude = 37.56789;
  in.longitude = -126.97801;
  in.errorCode = 0x4 | 0x20;
  in.cameraCovered = true;
  in.utc = {2026, 12, 13, 8, 45, 30};
  in.gsensor = true;
  const json f = DecodeFrame(FmsFrames::Status(in));
  EXPECT_EQ(f["head"], "[yAX");
  EXPECT_EQ(f["speed"], 72);
  EXPECT_EQ(f["events"], 0x81);
  EXPECT_EQ(f["driver"], "PARK");
  EXPECT_EQ(f["rec"], 2);
  EXPECT_EQ(f["pos"], 2);
  // Coordinates are scaled by 10^4 and truncated toward zero: 37.56789 gives 375678.9, stored as
  // 375678, and -126.97801 gives -1269780.
  EXPECT_EQ(f["lat"], 375678);
  EXPECT_EQ(f["lon"], -1269780);
  // The diagnostic byte is not the raw error code: 0x04|0x20 together with the covered camera
  // reads back as 0x31.
  EXPECT_EQ(f["diag"], 0x01 | 0x10 | 0x20);
  EXPECT_EQ(f["time"], json::parse("[2026, 12, 13, 8, 45, 30]"));
  EXPECT_EQ(f["gsensor"], 1);
  EXPECT_EQ(f["one"], 1);
  EXPECT_TRUE(f["sum_ok"].get<bool>());
  EXPECT_EQ(f["end"], "_");

  // A valid fix reports position state 2, or 1 when both coordinates are zero, and an invalid fix
  // reports 0.
  in.latitude = in.longitude = 0;
  EXPECT_EQ(DecodeFrame(FmsFrames::Status(in))["pos"], 1);
  in.gpsValid = false;
  EXPECT_EQ(DecodeFrame(FmsFrames::Status(in))["pos"], 0);
  // With the first flag set the field starts with 'A', and an empty name gives "Absence". With the
  // flag clear and 0 as the second argument, the field starts with 0 even though a name is given.
  EXPECT_EQ(FmsFrames::DriverField(true, 2, "PARK")[0], 'A');
  EXPECT_EQ(std::string(FmsFrames::DriverField(true, 0, "").data(), 7), "Absence");
  EXPECT_EQ(FmsFrames::DriverField(false, 0, "PARK")[0], 0);
}

// Speeds 20 to 40 gate bits 0 to 4, and the sixth speed, 50, gates bit 7. Bit 6 is set in every
// case whatever the speed. Per event at 25, only the first two bits pass (0x43). With the common
// speed, everything but bit 7 passes at 30 (0x5F).
TEST(FmsFramesTest, StatusEventBitsAreGatedBySpeed) {
  FmsEventInputs base;
  base.commonSpeed = 30;
  base.speeds = {20, 25, 30, 35, 40, 50};
  base.enables = {true, true, true, true, true, true};
  base.pfid = 0x60 | 0x0C | 0x600 | 0x20000;
  base.psr = 0x2 | 0x4 | 0x8;
  struct Case {
    const char* name;
    int speed;
    bool perEvent;
    bool timeout;
    uint8_t bits;
  };
  const Case cases[] = {
      {"below the common speed", 29, false, false, 0x40},
      {"at the common speed, belt below its own", 30, false, false, 0x5F},
      {"at the belt's speed too", 50, false, false, 0xDF},
      {"per event at 25", 25, true, false, 0x43},
      {"per event at 40", 40, true, false, 0x5F},
      {"per event at 50", 50, true, false, 0xDF},
      {"latched flags, none set", 50, false, true, 0xD0},
  };
  for (const Case& c : cases) {
    FmsEventInputs in = base;
    in.speed = c.speed;
    in.perEventSpeeds = c.perEvent;
    in.timeoutFeature = c.timeout;
    EXPECT_EQ(FmsFrames::StatusEventBits(in), c.bits) << c.name;
  }
  FmsEventInputs latched = base;
  latched.speed = 50;
  latched.timeoutFeature = true;
  latched.latched = {true, false, true, false};
  latched.absenceBegan = true;
  // With the timeout feature, bits 0 to 3 come from the latched flags and bit 5 from absenceBegan,
  // while bits 4, 6 and 7 still follow the speed gates.
  EXPECT_EQ(FmsFrames::StatusEventBits(latched), 0x01 | 0x04 | 0x10 | 0x20 | 0x40 | 0x80);
  // A disabled warning stays clear with per-event speeds.
  FmsEventInputs disabled = base;
  disabled.speed = 60;
  disabled.perEventSpeeds = true;
  disabled.enables[0] = false;
  EXPECT_EQ(FmsFrames::StatusEventBits(disabled) & 1, 0);
  // The change frame: belt in bit 5, covered lens in 6, not listed in 7.
  FmsEventInputs change = base;
  change.speed = 60;
  change.cameraCovered = true;
  EXPECT_EQ(FmsFrames::ChangeEventBits(change), 0xFF);
  // The change frame is five bytes: '[', 'y', 'B', the event bits and '_'.
  EXPECT_EQ(FmsFrames::Change(0x21), (std::array<uint8_t, 5>{'[', 'y', 'B', 0x21, '_'}));
}

// Gives five per-warning speeds, a fixed UTC time and numbered face names; 21 names are used to
// pass the cap of 20.
FmsSettingsInputs SettingsInputs(int faces) {
  FmsSettingsInputs in;
  in.detectSpeed = 30;
  in.warnSpeeds = {10, 20, 30, 40, 50};
  in.utc = {2026, 1, 2, 3, 4, 5};
  in.version = FmsFrames::VersionBytes(KORA_VERSION);
  in.micomVersion = {1, 7};
  for (int i = 0; i < faces; ++i) in.faceNames.push_back("DRIVER" + std::to_string(i));
  return in;
}

TEST(FmsFramesTest, SettingsFrameReadsBack) {
  calib_conf conf;
  conf.DSM.Drowsiness = {1, 5, 1, 2};
  conf.DSM.WorkingSpeedType = 1;
  conf.DSM.Distraction.Enable = 2;
  conf.DSM.SoundLevel = 3;
  conf.Miscellaneous.Camerablock = 2;
  conf.Miscellaneous.Snapshot = true;
  conf.Miscellaneous.Snapshot_absence = true;
  conf.DVR.RecordRatio = 7;
  // Drowsiness {1, 5, 1, 2} packs into byte 4 as shown below; the sound of 5 is written as 3.
  const json f = DecodeFrame(FmsFrames::Settings(conf, SettingsInputs(21)));
  EXPECT_EQ(f["head"], "[yT");
  EXPECT_EQ(f["len"], 230);
  const json& b = f["bytes4_14"];
  // Enable, sound capped at 3, vibration, sensitivity 2, per-event speeds.
  EXPECT_EQ(b[0], 1 | (3 << 1) | (1 << 3) | (2 << 4) | (1 << 6));
  EXPECT_EQ(b[6], 3);
  EXPECT_EQ(b[7], 30);
  EXPECT_EQ(b[8].get<int>() & 0x80, 0x80);
  EXPECT_EQ(b[9].get<int>() & 0x0F, 7);
  EXPECT_EQ(b[10].get<int>() & 0x0C, 0x0C);  // Snapshot, Camerablock 2
  EXPECT_EQ(f["version"], json::parse("[2, 8, 3]"));
  EXPECT_EQ(f["micom"], json::parse("[1, 7]"));
  EXPECT_EQ(f["year"], 2026);
  // 21 names were given and only the first 20 reach the frame.
  EXPECT_EQ(f["faces"], 20);
  EXPECT_EQ(f["names"][0], "DRIVER0");
  EXPECT_EQ(f["names"][19], "DRIVER19");
  EXPECT_EQ(f["speeds"], json::parse("[10, 20, 30, 40, 50]"));
  EXPECT_EQ(f["flags27"].get<int>() & 0xE1, 0x01);  // not a VSS model: no absence bit
  EXPECT_TRUE(f["sum_ok"].get<bool>());
  EXPECT_EQ(f["end"], "_");

  FmsSettingsInputs vss = SettingsInputs(3);
  vss.vss = true;
  conf.DSM.WorkingSpeedType = 0;
  // With vss set and a single working speed, bit 0x20 of flag byte 27 is set, the five per-warning
  // speeds read back as zeros, and names past the third are empty.
  const json g = DecodeFrame(FmsFrames::Settings(conf, vss));
  EXPECT_EQ(g["faces"], 3);
  EXPECT_EQ(g["names"][3], "");
  EXPECT_EQ(g["flags27"].get<int>() & 0x20, 0x20);
  EXPECT_EQ(g["speeds"], json::parse("[0, 0, 0, 0, 0]"));
}

TEST(FmsFramesTest, ConfigFrameGoesBothWays) {
  calib_conf sent;
  sent.DSM.Phone = {1, 2, 1, 3};
  sent.DSM.phone_vibration_on = 0x1234;
  sent.DSM.CalibrationRange = 0x155;
  sent.DVR.RecordPreTime = 9;
  sent.Miscellaneous.Snapshot_option = 1;
  sent.Miscellaneous.cam_blk_vibration_off = 77;
  sent.Miscellaneous.Snapshot_seatbelt = true;
  std::array<uint8_t, FmsFrames::kConfigSize> frame = FmsFrames::Config(sent, SettingsInputs(0));
  const json f = DecodeFrame(frame);
  EXPECT_EQ(f["head"], "[xd");
  EXPECT_EQ(f["len"], 135);
  // bytes[n - 4] is byte n of the frame, so the offsets here match those written back below.
  EXPECT_EQ(f["bytes"][22 - 4], 1);
  // Wider settings keep only their low byte in this frame: 0x1234 is sent as 0x34 and 0x155 as
  // 0x55.
  EXPECT_EQ(f["bytes"][26 - 4], 0x34);  // low byte of a 32-bit setting
  EXPECT_EQ(f["bytes"][51 - 4], 0x55);
  EXPECT_EQ(f["bytes"][73 - 4], 0);  // VSS only
  EXPECT_TRUE(f["sum_ok"].get<bool>());

  // The terminal's "Q","y","c" frame with the same offsets writes them back.
  frame[0] = 'Q';
  frame[1] = 'y';
  frame[2] = 'c';
  frame[40] = 0;   // km/h
  frame[41] = 1;   // per-warning speeds
  // 61 is not a listed km/h speed, so drowsiness gets code 8 with fill 61, while 40 becomes code
  // 5. The belt's 120 gets code 8 with its fill held to 100 by the true argument.
  frame[43] = 61;  // drowsiness: not a listed speed
  frame[44] = 40;
  frame[48] = 120;  // seat belt
  calib_conf got;
  FmsFrames::ApplyConfig(frame.data(), true, got);
  EXPECT_EQ(got.DSM.Phone.Sensitivity, 3);
  EXPECT_EQ(static_cast<int>(got.DSM.phone_vibration_on), 0x34);
  EXPECT_EQ(static_cast<int>(got.DSM.CalibrationRange), 0x55);
  EXPECT_EQ(got.DVR.RecordPreTime, 9);
  EXPECT_EQ(got.Miscellaneous.Snapshot_option, 1);
  EXPECT_EQ(static_cast<int>(got.Miscellaneous.cam_blk_vibration_off), 77);
  EXPECT_EQ(got.DSM.WorkingSpeedType, 1);
  EXPECT_EQ(got.DSM.WorkingSpeedDrow, 8);
  EXPECT_EQ(got.DSM.FillOutDrow, 61);
  EXPECT_EQ(got.DSM.WorkingSpeedDist, 5);
  EXPECT_EQ(got.DSM.WorkingSpeedSeatbelt, 8);
  EXPECT_EQ(got.DSM.FillOutSeatbelt, 100);
  // A flag byte of 2 is stored as 1.
  frame[64] = 2;
  // The flag is read through its raw byte to show that a sent 2 is stored as exactly 1.
  FmsFrames::ApplyConfig(frame.data(), false, got);
  EXPECT_EQ(reinterpret_cast<const uint8_t&>(got.Miscellaneous.InformationDisplay), 1);
}

TEST(FmsFramesTest, BlocksAndRelayReadBack) {
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  const json s = DecodeFrame(FmsFrames::SnapshotBlock(1, data.data(), 1024, 1, 1024, 1));
  EXPECT_EQ(s["code"], 1);
  EXPECT_EQ(s["four"], 4);
  EXPECT_EQ(s["len"], 1024);
  EXPECT_EQ(s["index"], 1);
  EXPECT_EQ(s["count"], 1);
  // 11 header bytes, the 1024 data bytes, then the sum and the end byte ']'.
  EXPECT_EQ(s["total"], 11 + 1024 + 2);
  EXPECT_TRUE(s["sum_ok"].get<bool>());
  EXPECT_EQ(s["end"], "]");

  // 18 header bytes, 256 data bytes, then 2 more. The year 2026 is 0x07EA high byte first at
  // offset 3, and the sum over data bytes 18 to 273 follows the data.
  const std::vector<uint8_t> suntech = FmsFrames::SuntechBlock({2026, 5, 6, 7, 8, 9}, 3, data.data(), 256, 2, 700, 3);
  EXPECT_EQ(suntech.size(), 18u + 256 + 2);
  EXPECT_EQ(suntech[3], 0x07);
  EXPECT_EQ(suntech[4], 0xEA);
  EXPECT_EQ(suntech[10], 3);
  EXPECT_EQ(suntech[15], 2);
  EXPECT_EQ(FmsFrames::CalcCSum(suntech.data(), 18, 18 + 255), suntech[18 + 256]);

  FmsClipHead head;
  head.eventBits = 4;
  head.time = {2026, 12, 13, 9, 0, 1};
  head.latitude = -3745;
  std::memcpy(head.serial, "SERIAL000000001", 15);
  head.speed = 80;
  std::memcpy(head.driver, "LEE", 3);
  const json c = DecodeFrame(FmsFrames::ClipBlock(head, data.data(), 1000, 600000, 2, 2));
  EXPECT_EQ(c["events"], 4);
  EXPECT_EQ(c["lat"], -3745);
  EXPECT_EQ(c["serial"], "SERIAL000000001");
  EXPECT_EQ(c["driver"], "LEE");
  EXPECT_EQ(c["len"], 1000);
  EXPECT_EQ(c["size"], 600000);
  EXPECT_EQ(c["index"], 2);
  EXPECT_TRUE(c["sum_ok"].get<bool>());

  const json r = DecodeFrame(FmsFrames::Relay('P', data.data(), 300));
  EXPECT_EQ(r["type"], "P");
  EXPECT_EQ(r["len"], 300);
  EXPECT_TRUE(r["sum_ok"].get<bool>());
  EXPECT_EQ(r["end"], "_");
  const std::vector<uint8_t> big(4097);
  // 4096 data bytes give a frame 7 bytes longer; one byte more returns an empty vector.
  EXPECT_EQ(FmsFrames::Relay('P', big.data(), 4096).size(), 4096u + 7);
  EXPECT_TRUE(FmsFrames::Relay('P', big.data(), big.size()).empty());
}

TEST(FmsFramesTest, StoredSnapshotFrameCarriesTheUsedPart) {
  // Byte 52 holds the used data length and the data starts at 59, so a 187-byte block holds 128
  // data bytes.
  uint8_t block[187] = {'y', 4};
  block[52] = 44;
  for (int i = 0; i < 44; ++i) block[59 + i] = static_cast<uint8_t>(i + 1);
  const std::vector<uint8_t> part = FmsFrames::GenFmsMultipleSNP(block);
  // The output is three bytes longer than the header plus the used data, starts with 'Z' and ends
  // with the sum over the used data and ']'.
  EXPECT_EQ(part.size(), 59u + 44 + 3);
  EXPECT_EQ(part[0], 'Z');
  EXPECT_EQ(part.back(), ']');
  EXPECT_EQ(part[part.size() - 2], FmsFrames::CalcCSum(block, 59, 59 + 43));
  block[52] = 128;
  EXPECT_EQ(FmsFrames::GenFmsMultipleSNP(block).size(), 187u + 3);
  // Lengths of 128 and above both send the whole block.
  block[52] = 250;  // a damaged length is held to the block
  EXPECT_EQ(FmsFrames::GenFmsMultipleSNP(block).size(), 187u + 3);
}

TEST(FmsFramesTest, TrackerAcknowledgementReadsBack) {
  const json t = DecodeFrame(FmsFrames::TAck(1, 0x3456));
  EXPECT_EQ(t["head"], 0x55AA);
  EXPECT_EQ(t["len"], 6);
  EXPECT_EQ(t["id"], 0x3456);
  EXPECT_EQ(t["cmd"], '{');
  EXPECT_EQ(t["result"], 1);
  EXPECT_TRUE(t["crc_ok"].get<bool>());
  // The tracker acknowledgement is checked by its CRC, while Ack(3) is the fixed four bytes 0x1A,
  // the code, 'y' and ']'.
  EXPECT_EQ(FmsFrames::Ack(3), (std::array<uint8_t, 4>{0x1A, 3, 'y', ']'}));
}

}  // namespace
