/*
 * Builds and parses the FMS link's byte frames. Fixed frames are written into std::array buffers
 * through ByteWriter, block frames into vectors that CloseBlock ends, and the configuration frame
 * is both built and applied through the same kConfigFields offsets. Most frames end with CalcCSum
 * over the bytes after the opening one, then a closing byte; the functions keep no state.
 */
#include "main/kora/fleet/fms_frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_writer.h"

namespace {

// Where a setting of the newer configuration frame lives in calib_conf and
// how it is carried: as is, as a 0/1 flag, or as the low byte of a 32-bit
// setting.
enum class Carry { kByte, kFlag, kLow32 };
// One kConfigFields row: the byte's offset in the frame, the setting's offset in calib_conf, how
// it is carried, and whether it counts only with vss.
struct ConfigField {
  uint8_t frameOffset;
  size_t confOffset;
  Carry carry;
  bool vssOnly;
};

#define KORA_AT(field) offsetof(calib_conf, field)
// The rows skip offsets 41 to 48, which both functions handle themselves, and 61, 62 and 77 to 84,
// which are sent as 0 and never applied.
const ConfigField kConfigFields[] = {
    {4, KORA_AT(DSM.Drowsiness.Enable), Carry::kByte, false},
    {5, KORA_AT(DSM.Drowsiness.WarningSound), Carry::kByte, false},
    {6, KORA_AT(DSM.Drowsiness.Vibration), Carry::kByte, false},
    {7, KORA_AT(DSM.Drowsiness.Sensitivity), Carry::kByte, false},
    {8, KORA_AT(DSM.drow_vibration_on), Carry::kLow32, false},
    {9, KORA_AT(DSM.drow_vibration_off), Carry::kLow32, false},
    {10, KORA_AT(DSM.Distraction.Enable), Carry::kByte, false},
    {11, KORA_AT(DSM.Distraction.WarningSound), Carry::kByte, false},
    {12, KORA_AT(DSM.Distraction.Vibration), Carry::kByte, false},
    {13, KORA_AT(DSM.Distraction.Sensitivity), Carry::kByte, false},
    {14, KORA_AT(DSM.dist_vibration_on), Carry::kLow32, false},
    {15, KORA_AT(DSM.dist_vibration_off), Carry::kLow32, false},
    {16, KORA_AT(DSM.Yawning.Enable), Carry::kByte, false},
    {17, KORA_AT(DSM.Yawning.WarningSound), Carry::kByte, false},
    {18, KORA_AT(DSM.Yawning.Vibration), Carry::kByte, false},
    {19, KORA_AT(DSM.Yawning.Sensitivity), Carry::kByte, false},
    {20, KORA_AT(DSM.yawn_vibration_on), Carry::kLow32, false},
    {21, KORA_AT(DSM.yawn_vibration_off), Carry::kLow32, false},
    {22, KORA_AT(DSM.Phone.Enable), Carry::kByte, false},
    {23, KORA_AT(DSM.Phone.WarningSound), Carry::kByte, false},
    {24, KORA_AT(DSM.Phone.Vibration), Carry::kByte, false},
    {25, KORA_AT(DSM.Phone.Sensitivity), Carry::kByte, false},
    {26, KORA_AT(DSM.phone_vibration_on), Carry::kLow32, false},
    {27, KORA_AT(DSM.phone_vibration_off), Carry::kLow32, false},
    {28, KORA_AT(DSM.Smoking.Enable), Carry::kByte, false},
    {29, KORA_AT(DSM.Smoking.WarningSound), Carry::kByte, false},
    {30, KORA_AT(DSM.Smoking.Vibration), Carry::kByte, false},
    {31, KORA_AT(DSM.Smoking.Sensitivity), Carry::kByte, false},
    {32, KORA_AT(DSM.smoke_vibration_on), Carry::kLow32, false},
    {33, KORA_AT(DSM.smoke_vibration_off), Carry::kLow32, false},
    {34, KORA_AT(DSM.Seatbelt.Enable), Carry::kByte, false},
    {35, KORA_AT(DSM.Seatbelt.WarningSound), Carry::kByte, false},
    {36, KORA_AT(DSM.Seatbelt.Vibration), Carry::kByte, false},
    {37, KORA_AT(DSM.Seatbelt.DriverPos), Carry::kByte, false},
    {38, KORA_AT(DSM.seatbelt_vibration_on), Carry::kLow32, false},
    {39, KORA_AT(DSM.seatbelt_vibration_off), Carry::kLow32, false},
    {40, KORA_AT(Speed.Type), Carry::kByte, false},
    {49, KORA_AT(DSM.SoundLevel), Carry::kByte, false},
    {50, KORA_AT(DSM.TestMode), Carry::kFlag, false},
    {51, KORA_AT(DSM.CalibrationRange), Carry::kLow32, false},
    {52, KORA_AT(DSM.TimeoutFeature), Carry::kFlag, false},
    {53, KORA_AT(DVR.VoiceRecording), Carry::kFlag, false},
    {54, KORA_AT(DVR.GSensorSensitivity), Carry::kByte, false},
    {55, KORA_AT(DVR.DrivingLog), Carry::kFlag, false},
    {56, KORA_AT(DVR.RecordRatio), Carry::kByte, false},
    {57, KORA_AT(DVR.RecordPreTime), Carry::kByte, false},
    {58, KORA_AT(DVR.RecordPostTime), Carry::kByte, false},
    {59, KORA_AT(DVR.RecBitrate), Carry::kByte, false},
    {60, KORA_AT(DVR.RecResolution), Carry::kByte, false},
    {63, KORA_AT(Miscellaneous.VideoOutFormat), Carry::kByte, false},
    {64, KORA_AT(Miscellaneous.InformationDisplay), Carry::kFlag, false},
    {65, KORA_AT(Miscellaneous.MirrorDisplay), Carry::kFlag, false},
    {66, KORA_AT(Miscellaneous.Snapshot_option), Carry::kFlag, false},
    {67, KORA_AT(Miscellaneous.vclip_osd), Carry::kFlag, false},
    {68, KORA_AT(Miscellaneous.Snapshot), Carry::kFlag, false},
    {69, KORA_AT(Miscellaneous.Snapshot_distraction), Carry::kFlag, false},
    {70, KORA_AT(Miscellaneous.Snapshot_yawn), Carry::kFlag, false},
    {71, KORA_AT(Miscellaneous.Snapshot_phone), Carry::kFlag, false},
    {72, KORA_AT(Miscellaneous.Snapshot_smoking), Carry::kFlag, false},
    {73, KORA_AT(Miscellaneous.Snapshot_seatbelt), Carry::kFlag, true},
    {74, KORA_AT(Miscellaneous.Snapshot_gsensor), Carry::kFlag, true},
    {75, KORA_AT(Miscellaneous.Snapshot_cam_block), Carry::kFlag, true},
    {76, KORA_AT(Miscellaneous.Snapshot_absence), Carry::kFlag, true},
    {85, KORA_AT(Miscellaneous.Camerablock), Carry::kByte, false},
    {86, KORA_AT(Miscellaneous.cam_blk_sound), Carry::kByte, false},
    {87, KORA_AT(Miscellaneous.cam_blk_vibration), Carry::kByte, false},
    {88, KORA_AT(Miscellaneous.cam_blk_vibration_on), Carry::kLow32, false},
    {89, KORA_AT(Miscellaneous.cam_blk_vibration_off), Carry::kLow32, false},
    {90, KORA_AT(Miscellaneous.absence_alarm), Carry::kByte, false},
    {91, KORA_AT(Miscellaneous.absence_alarm_sound), Carry::kByte, false},
    {92, KORA_AT(Miscellaneous.drow_vibration), Carry::kByte, false},
    {93, KORA_AT(Miscellaneous.drow_vibration_on), Carry::kLow32, false},
    {94, KORA_AT(Miscellaneous.drow_vibration_off), Carry::kLow32, false},
};
#undef KORA_AT

uint8_t ReadCarried(const calib_conf& conf, const ConfigField& field) {
  const auto* at = reinterpret_cast<const uint8_t*>(&conf) + field.confOffset;
  // A 32-bit setting travels as its low byte only: 300 is sent as 44.
  if (field.carry == Carry::kLow32) {
    int32_t value;
    std::memcpy(&value, at, sizeof(value));
    return static_cast<uint8_t>(value);
  }
  // Flags go out as 0 or 1 whatever nonzero value is stored; plain bytes go out as stored.
  return field.carry == Carry::kFlag ? (*at != 0 ? 1 : 0) : *at;
}

void WriteCarried(calib_conf& conf, const ConfigField& field, uint8_t byte) {
  auto* at = reinterpret_cast<uint8_t*>(&conf) + field.confOffset;
  if (field.carry == Carry::kLow32) {
    const int32_t value = byte;
    std::memcpy(at, &value, sizeof(value));
    return;
  }
  *at = field.carry == Carry::kFlag ? (byte != 0 ? 1 : 0) : byte;
}

void PutTime(ByteWriter& w, const FmsTime& t) {
  w.Be16(t.year);
  for (uint8_t v : {t.month, t.day, t.hour, t.minute, t.second}) w.U8(v);
}

// A warning's byte of the settings frame: enable, sound (at most 3),
// vibration, sensitivity.
uint8_t WarningBits(const CalibWarning& w) {
  // Bit 0 enable, bits 1-2 the sound capped at 3, bit 3 vibration, bits 4-5 the sensitivity's low
  // two bits: enable 1, sound 5, no vibration and sensitivity 2 give 0x27.
  return static_cast<uint8_t>((w.Enable != 0 ? 1 : 0) | (std::min<int>(w.WarningSound, 3) << 1) |
                              ((w.Vibration != 0 ? 1 : 0) << 3) | ((w.Sensitivity & 3) << 4));
}

uint8_t Bit(bool on, int bit) { return static_cast<uint8_t>(on ? 1 << bit : 0); }

// The data's sum check and the closing byte after a block.
std::vector<uint8_t> CloseBlock(std::vector<uint8_t> frame, size_t dataStart, char end) {
  // Sums only the data after the head, from dataStart to the last byte; for empty data the range
  // is empty and the sum 0.
  const uint8_t sum = FmsFrames::CalcCSum(frame.data(), static_cast<int>(dataStart), static_cast<int>(frame.size()) - 1);
  frame.push_back(sum);
  frame.push_back(static_cast<uint8_t>(end));
  return frame;
}

}  // namespace

uint8_t FmsFrames::CalcCSum(const uint8_t* data, int first, int last) {
  // A null pointer or a reversed range gives 0, the same as bytes that sum to 0.
  if (data == nullptr || first < 0 || last < first) return 0;
  uint8_t sum = 0;
  for (int i = first; i <= last; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  // The negated sum, so the covered bytes plus this byte add to 0 modulo 256: 0x10 and 0x20 give
  // 0xD0.
  return static_cast<uint8_t>(-sum);
}

std::array<uint8_t, 3> FmsFrames::VersionBytes(const char* text) {
  unsigned parts[3] = {0, 0, 0};
  // Parts that sscanf does not reach stay 0, and each is cut to 8 bits: "1.2" gives 1, 2, 0, and
  // 300 gives 44.
  if (text != nullptr) std::sscanf(text, "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
  return {static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]), static_cast<uint8_t>(parts[2])};
}

int FmsFrames::GetSpeedSelection(int speed, int unit) {
  static constexpr int kKmh[] = {0, 15, 20, 25, 30, 40, 50, 60};
  static constexpr int kMph[] = {0, 10, 12, 15, 18, 25, 30, 37};
  const int* table = unit == 1 ? kMph : kKmh;
  // The code is the table index: 25 km/h gives 3 and 25 mph gives 5; a speed in neither table
  // gives 8.
  for (int code = 0; code < 8; ++code) {
    if (table[code] == speed) return code;
  }
  return 8;
}

void FmsFrames::SetWorkingSpeed(int speed, int unit, uint8_t& code, uint8_t& fillOut, bool capFillOut) {
  code = static_cast<uint8_t>(GetSpeedSelection(speed, unit));
  if (code != 8) return;
  const int cap = unit == 1 ? 62 : 100;
  // fillOut is written only for code 8; with capFillOut, 120 km/h gives code 8 and fill-out 100,
  // and in mph the cap is 62.
  fillOut = static_cast<uint8_t>(capFillOut ? std::min(speed, cap) : speed);
}

std::array<uint8_t, FmsFrames::kAckSize> FmsFrames::Ack(uint8_t code) { return {0x1A, code, 'y', ']'}; }

uint8_t FmsFrames::StatusEventBits(const FmsEventInputs& in) {
  const bool psrPhone = (in.psr & 0x2) != 0;
  const bool psrSmoke = (in.psr & 0x4) != 0;
  const bool psrBelt = (in.psr & 0x8) != 0;
  // With the timeout feature the first four events take the caller's latched values instead of the
  // live bits; smoking always uses the live PSR bit.
  const bool raw[5] = {
      in.timeoutFeature ? in.latched[0] : (in.pfid & 0x60) != 0,
      in.timeoutFeature ? in.latched[1] : (in.pfid & 0x0C) != 0,
      in.timeoutFeature ? in.latched[2] : (in.pfid & 0x600) != 0,
      in.timeoutFeature ? in.latched[3] : psrPhone,
      psrSmoke,
  };
  uint8_t bits = 0;
  for (int i = 0; i < 5; ++i) {
    // Per-warning speeds need the warning's enable and its own speed; the common type compares
    // only the common speed and ignores the enable.
    const bool gate = in.perEventSpeeds ? in.enables[i] && in.speed >= in.speeds[i] : in.speed >= in.commonSpeed;
    bits |= Bit(raw[i] && gate, i);
  }
  // The belt gate reads the sixth enable and speed; bit 5, the absence start, and bit 6, a pfid
  // bit, are not gated by speed.
  const bool beltGate = in.perEventSpeeds ? in.enables[5] && in.speed >= in.speeds[5] : in.speed >= in.speeds[5];
  bits |= Bit(in.absenceBegan, 5);
  bits |= Bit((in.pfid & 0x20000) != 0, 6);
  bits |= Bit(psrBelt && beltGate, 7);
  return bits;
}

uint8_t FmsFrames::ChangeEventBits(const FmsEventInputs& in) {
  // Recomputes the status bits on a copy with the latch and the absence turned off, so the change
  // frame always carries the live events.
  FmsEventInputs plain = in;
  plain.timeoutFeature = false;
  plain.absenceBegan = false;
  const uint8_t status = StatusEventBits(plain);
  // Bits 0-4 stay, the belt moves from bit 7 to bit 5, and bits 6 and 7 become the camera cover
  // and the pfid bit: status 0x81 gives 0x21 before those two.
  return static_cast<uint8_t>((status & 0x1F) | ((status & 0x80) ? 0x20 : 0) | Bit(in.cameraCovered, 6) |
                              Bit((in.pfid & 0x20000) != 0, 7));
}

std::array<char, 10> FmsFrames::DriverField(bool absent, int faceCount, const std::string& matchName) {
  std::array<char, 10> field{};
  // Absence wins over a match, and with no faces the field is all zeros; text longer than 10 bytes
  // is cut, with no terminator.
  const std::string& text = absent ? std::string("Absence") : (faceCount > 0 ? matchName : std::string());
  std::memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
  return field;
}

std::array<uint8_t, FmsFrames::kStatusSize> FmsFrames::Status(const FmsStatusInputs& in) {
  std::array<uint8_t, kStatusSize> f{};
  ByteWriter w(f.data(), f.size());
  // Offsets: 4 speed, 5-7 zero, 8 event bits, 9-18 driver, 19 recording, 20 GPS state, 21-28
  // latitude and longitude, 29 error bits, 30-36 time, 37 G-sensor, 38 always 1, 39-43 zero.
  w.Bytes("[yAX", 4);
  w.U8(in.speed);
  w.Zeros(3);
  w.U8(in.eventBits);
  w.Bytes(in.driver.data(), in.driver.size());
  w.U8(in.recording);
  const bool atZero = in.latitude == 0 && in.longitude == 0;
  // 0 without a fix, 1 when the fix reads exactly 0,0, else 2.
  w.U8(!in.gpsValid ? 0 : (atZero ? 1 : 2));
  auto scaled = [](double degrees) {
    // Degrees times 10000, cut toward zero: 37.56789 gives 375678; NaN or infinity sends 0, and
    // larger values are clamped to the int32 range.
    const double v = std::trunc(degrees * 10000.0);
    if (!std::isfinite(v)) return 0;
    return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
  };
  w.Be32(static_cast<uint32_t>(in.gpsValid ? scaled(in.latitude) : 0));
  w.Be32(static_cast<uint32_t>(in.gpsValid ? scaled(in.longitude) : 0));
  const uint32_t e = in.errorCode;
  // Error code bits 2, 3 and 4 go to bits 0-2 and bit 5 stays bit 5; bit 4 is the camera cover,
  // and bit 3 is never set.
  w.U8(static_cast<uint8_t>(Bit(e & 0x4, 0) | Bit(e & 0x8, 1) | Bit(e & 0x10, 2) | Bit(in.cameraCovered, 4) |
                            Bit(e & 0x20, 5)));
  PutTime(w, in.utc);
  w.U8(in.gsensor ? 1 : 0);
  w.U8(1);
  w.Zeros(5);
  f[44] = CalcCSum(f.data(), 1, 43);
  f[45] = '_';
  return f;
}

std::array<uint8_t, FmsFrames::kChangeSize> FmsFrames::Change(uint8_t eventBits) {
  return {'[', 'y', 'B', eventBits, '_'};
}

std::array<uint8_t, FmsFrames::kSettingsSize> FmsFrames::Settings(const calib_conf& c, const FmsSettingsInputs& in) {
  std::array<uint8_t, kSettingsSize> f{};
  const CalibDsm& dsm = c.DSM;
  const CalibMiscellaneous& misc = c.Miscellaneous;
  ByteWriter w(f.data(), f.size());
  w.Bytes("[yT", 3);
  w.U8(230);
  // Bytes 4-8 hold drowsiness (bit 6 set for per-warning speeds), distraction, phone, smoking and
  // yawning, an order unlike the config frame's.
  w.U8(static_cast<uint8_t>(WarningBits(dsm.Drowsiness) | Bit(dsm.WorkingSpeedType != 0, 6)));
  w.U8(WarningBits(dsm.Distraction));
  w.U8(WarningBits(dsm.Phone));
  w.U8(WarningBits(dsm.Smoking));
  w.U8(WarningBits(dsm.Yawning));
  // Byte 9: the speed type's low bit, the belt enable (only for the value 1), the belt sound's low
  // two bits, and the driver position (only for 1).
  w.U8(static_cast<uint8_t>(Bit(c.Speed.Type & 1, 0) | Bit(dsm.Seatbelt.Enable == 1, 1) |
                            ((dsm.Seatbelt.WarningSound & 3) << 2) | Bit(dsm.Seatbelt.DriverPos == 1, 4)));
  w.U8(dsm.SoundLevel);
  w.U8(in.detectSpeed);
  // Byte 12: voice recording, the G-sensor sensitivity's low three bits at bits 1-3, driving log,
  // clip OSD, absence alarm, and bit 7 only when distraction's Enable holds 2.
  w.U8(static_cast<uint8_t>(Bit(c.DVR.VoiceRecording, 0) | ((c.DVR.GSensorSensitivity & 7) << 1) |
                            Bit(c.DVR.DrivingLog, 4) | Bit(misc.vclip_osd, 5) | Bit(misc.absence_alarm != 0, 6) |
                            Bit(dsm.Distraction.Enable == 2, 7)));
  // The camera block is sent only with vss: setting 3 as 1, 4 as 2 and anything else as 0; setting
  // 2 goes to bit 3 of the next byte instead.
  const uint8_t cameraBlock = !in.vss ? 0 : (misc.Camerablock == 3 ? 1 : (misc.Camerablock == 4 ? 2 : 0));
  w.U8(static_cast<uint8_t>((c.DVR.RecordRatio & 0xF) | (cameraBlock << 4) | Bit(misc.Snapshot_yawn, 6)));
  w.U8(static_cast<uint8_t>(Bit(misc.VideoOutFormat & 1, 0) | Bit(misc.InformationDisplay, 1) | Bit(misc.Snapshot, 2) |
                            Bit(misc.Camerablock == 2, 3) | Bit(misc.Snapshot_notlisted, 4) |
                            Bit(misc.Snapshot_distraction, 5) | Bit(misc.Snapshot_phone, 6) |
                            Bit(misc.Snapshot_smoking, 7)));
  PutTime(w, in.utc);
  w.Bytes(in.version.data(), in.version.size());
  w.Bytes(in.micomVersion.data(), in.micomVersion.size());
  // Bit 0 of this byte is always 1, and the last three snapshot flags count only with vss.
  w.U8(static_cast<uint8_t>(1 | Bit(misc.MirrorDisplay, 1) | Bit(dsm.TestMode, 2) | Bit(misc.Snapshot_option != 0, 3) |
                            Bit(dsm.TimeoutFeature, 4) | Bit(in.vss && misc.Snapshot_absence, 5) |
                            Bit(in.vss && misc.Snapshot_gsensor, 6) | Bit(in.vss && misc.Snapshot_cam_block, 7)));
  // Names past kMaxFaceNames are dropped, but every slot is written as 10 bytes, zero-padded and
  // cut, so the frame keeps its length.
  const int faces = std::min<int>(static_cast<int>(in.faceNames.size()), kMaxFaceNames);
  w.U8(static_cast<uint8_t>(faces));
  for (int i = 0; i < kMaxFaceNames; ++i) {
    char slot[10] = {};
    if (i < faces) std::memcpy(slot, in.faceNames[i].data(), std::min<size_t>(in.faceNames[i].size(), sizeof(slot)));
    w.Bytes(slot, sizeof(slot));
  }
  for (uint8_t speed : in.warnSpeeds) w.U8(dsm.WorkingSpeedType != 0 ? speed : 0);
  f[234] = CalcCSum(f.data(), 1, 233);
  f[235] = '_';
  return f;
}

std::array<uint8_t, FmsFrames::kConfigSize> FmsFrames::Config(const calib_conf& conf, const FmsSettingsInputs& in) {
  std::array<uint8_t, kConfigSize> f{};
  f[0] = '[';
  f[1] = 'x';
  f[2] = 'd';
  f[3] = 135;
  for (const ConfigField& field : kConfigFields) {
    // A vss-only setting is sent as 0 without vss.
    f[field.frameOffset] = field.vssOnly && !in.vss ? 0 : ReadCarried(conf, field);
  }
  f[41] = conf.DSM.WorkingSpeedType != 0 ? 1 : 0;
  f[42] = in.detectSpeed;
  for (size_t i = 0; i < in.warnSpeeds.size(); ++i) f[43 + i] = conf.DSM.WorkingSpeedType != 0 ? in.warnSpeeds[i] : 0;
  // From byte 95: the time, then the two version fields.
  ByteWriter w(f.data() + 95, 12);
  PutTime(w, in.utc);
  w.Bytes(in.version.data(), in.version.size());
  w.Bytes(in.micomVersion.data(), in.micomVersion.size());
  f[139] = CalcCSum(f.data(), 1, 138);
  f[140] = '_';
  return f;
}

// Reads bytes up to offset 94 of frame and stores the values into conf in place as received.
void FmsFrames::ApplyConfig(const uint8_t* frame, bool vss, calib_conf& conf) {
  for (const ConfigField& field : kConfigFields) {
    if (field.vssOnly && !vss) continue;
    WriteCarried(conf, field, frame[field.frameOffset]);
  }
  CalibDsm& dsm = conf.DSM;
  // Byte 40 is both the stored Speed.Type and the unit of the working speeds (1 mph, otherwise
  // km/h).
  const int unit = frame[40];
  if (frame[41] != 0) {
    dsm.WorkingSpeedType = 1;
    struct Pair {
      uint8_t& code;
      uint8_t& fillOut;
    };
    const Pair pairs[] = {{dsm.WorkingSpeedDrow, dsm.FillOutDrow},   {dsm.WorkingSpeedDist, dsm.FillOutDist},
                          {dsm.WorkingSpeedYawn, dsm.FillOutYawn},   {dsm.WorkingSpeedPhone, dsm.FillOutPhone},
                          {dsm.WorkingSpeedSmoke, dsm.FillOutSmoke}, {dsm.WorkingSpeedSeatbelt, dsm.FillOutSeatbelt}};
    // Six per-warning speeds from bytes 43-48, each stored as a table code, or as code 8 with a
    // capped fill-out.
    for (size_t i = 0; i < 6; ++i) SetWorkingSpeed(frame[43 + i], unit, pairs[i].code, pairs[i].fillOut, true);
  } else {
    dsm.WorkingSpeedType = 0;
    // With the common type only byte 42 is used, and the per-warning codes keep their earlier
    // values.
    SetWorkingSpeed(frame[42], unit, dsm.WorkingSpeed, dsm.FillOut, true);
  }
}

std::vector<uint8_t> FmsFrames::SnapshotBlock(uint8_t kind, const uint8_t* data, size_t length, uint8_t index,
                                              uint32_t fileSize, uint8_t count) {
  // The 16-bit length field bounds a block's data, and longer data gives an empty vector; only the
  // low 16 bits of fileSize are sent.
  if (length > 0xFFFF) return {};
  std::vector<uint8_t> f(kSnapshotHead);
  ByteWriter w(f.data(), f.size());
  w.Bytes("Zy", 2);
  w.U8(2);
  w.U8(kind);
  w.U8(4);
  w.Be16(static_cast<uint16_t>(length));
  w.U8(index);
  w.Be16(static_cast<uint16_t>(fileSize));
  w.U8(count);
  f.insert(f.end(), data, data + length);
  return CloseBlock(std::move(f), kSnapshotHead, ']');
}

std::vector<uint8_t> FmsFrames::SuntechBlock(const FmsTime& utc, uint8_t kind, const uint8_t* data, size_t length,
                                             uint8_t index, uint32_t fileSize, uint8_t count) {
  if (length > 0xFFFF) return {};
  std::vector<uint8_t> f(kSuntechHead);
  ByteWriter w(f.data(), f.size());
  w.Bytes("Zy", 2);
  w.U8(2);
  // The same head as SnapshotBlock, with the 7-byte time after the third byte.
  PutTime(w, utc);
  w.U8(kind);
  w.U8(4);
  w.Be16(static_cast<uint16_t>(length));
  w.U8(index);
  w.Be16(static_cast<uint16_t>(fileSize));
  w.U8(count);
  f.insert(f.end(), data, data + length);
  return CloseBlock(std::move(f), kSuntechHead, ']');
}

std::vector<uint8_t> FmsFrames::ClipBlock(const FmsClipHead& head, const uint8_t* data, size_t length,
                                          uint32_t fileSize, uint8_t index, uint8_t count) {
  // Clip blocks carry a 32-bit length and file size, so there is no 16-bit bound; latitude and
  // longitude go out as given, without scaling.
  std::vector<uint8_t> f(kClipHead);
  ByteWriter w(f.data(), f.size());
  w.Bytes("Zy", 2);
  w.U8(4);
  w.U8(head.eventBits);
  PutTime(w, head.time);
  w.Be32(static_cast<uint32_t>(head.latitude));
  w.Be32(static_cast<uint32_t>(head.longitude));
  w.Bytes(head.serial, sizeof(head.serial));
  w.U8(head.speed);
  w.Bytes(head.driver, sizeof(head.driver));
  w.Be32(static_cast<uint32_t>(length));
  w.Be32(fileSize);
  w.U8(index);
  w.U8(count);
  f.insert(f.end(), data, data + length);
  return CloseBlock(std::move(f), kClipHead, ']');
}

std::vector<uint8_t> FmsFrames::GenFmsMultipleSNP(const uint8_t* block) {
  constexpr size_t kFields = 59;
  // Byte 52 of block holds the data length, capped at 128; the block's first 59 bytes are copied
  // as they are, then the data.
  const size_t dataLength = std::min<size_t>(block[52], 128);
  // A length of 128 copies 187 = 59 + 128 bytes; a length of 10 copies 69.
  const size_t carried = dataLength > 127 ? 187 : kFields + dataLength;
  std::vector<uint8_t> f;
  f.reserve(carried + 3);
  f.push_back('Z');
  f.insert(f.end(), block, block + carried);
  // f[0] is 'Z', so indices 60 to 59 + length are the data bytes alone; with length 0 the sum is
  // 0.
  const uint8_t sum = CalcCSum(f.data(), 1 + static_cast<int>(kFields), static_cast<int>(kFields + dataLength));
  f.push_back(sum);
  f.push_back(']');
  return f;
}

std::vector<uint8_t> FmsFrames::Relay(char type, const uint8_t* data, size_t length) {
  if (length > kRelayMaxData) return {};
  // The length is little-endian at bytes 3-4; 3 data bytes make a 10-byte frame in the
  // eth_etx_data layout, with the sum taken from 'y' through the data.
  std::vector<uint8_t> f = {'[', 'y', static_cast<uint8_t>(type), 0, 0};
  bytecodec::PutLe16(f.data() + 3, static_cast<uint16_t>(length));
  if (length > 0) f.insert(f.end(), data, data + length);
  f.push_back(CalcCSum(f.data(), 1, static_cast<int>(f.size()) - 1));
  f.push_back('_');
  return f;
}

std::array<uint8_t, FmsFrames::kTAckSize> FmsFrames::TAck(uint8_t result, uint16_t messageId) {
  // Thirteen bytes: two fixed lead bytes, the value 6 little-endian at 3-4, messageId at 5-6, '{'
  // at 7, result at 9, and the CRC of the first 11 bytes little-endian at 11-12.
  std::array<uint8_t, kTAckSize> f = {0xAA, 0x55, 0, 0, 0, 0, 0, '{', 0, result, 0, 0, 0};
  bytecodec::PutLe16(f.data() + 3, 6);
  bytecodec::PutLe16(f.data() + 5, messageId);
  bytecodec::PutLe16(f.data() + 11, bytecodec::Crc16CcittFalse(f.data(), 11));
  return f;
}
