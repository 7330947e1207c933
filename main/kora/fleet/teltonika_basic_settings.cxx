/*
 * Converts the calibration settings to and from the Teltonika basic-settings bytes. Build fills
 * the 223-byte report through a ByteWriter in a fixed order: five warning bytes, the seatbelt
 * byte, sound level, fill-out, the recording byte, record ratio, the index byte, the versions, a
 * flags byte, the face-name count, twenty name fields and five fill-outs. Apply reads the 17-byte
 * request at offsets 0 to 16 and writes the matching fields back, so the bit positions of the two
 * directions must be kept in step.
 */
#include "main/kora/fleet/teltonika_basic_settings.h"

#include <algorithm>
#include <cstring>

#include "main/kora/base/byte_writer.h"
#include "main/kora/fleet/fms_common.h"

namespace {

constexpr uint8_t kDistractionTwo = 2;
constexpr uint8_t kCameraBlockTwo = 2;
constexpr uint8_t kSpeedCode8 = 8;

// The mask `1 << bit` when `on`, else 0; e.g. Bit(true, 3) is 8.
uint8_t Bit(bool on, int bit) { return static_cast<uint8_t>(on ? 1u << bit : 0u); }

// A warning's byte: enable, sound (at most 3), vibration, sensitivity.
uint8_t WarningByte(const CalibWarning& w) {
  // Sound takes bits 1-2 and is capped at 3, and sensitivity keeps its low two bits in bits 4-5;
  // e.g. enable 1, sound 5, vibration 0, sensitivity 2 gives 1 | 6 | 0 | 32 = 39, which
  // ApplyWarning reads back with sound 3.
  return static_cast<uint8_t>(Bit(w.Enable != 0, 0) | (std::min<int>(w.WarningSound, 3) << 1) |
                              Bit(w.Vibration != 0, 3) | ((w.Sensitivity & 3) << 4));
}

// The inverse of WarningByte's layout; bits 6 and 7 are not read.
void ApplyWarning(uint8_t bits, CalibWarning* w) {
  w->Enable = bits & 1;
  w->WarningSound = (bits >> 1) & 3;
  w->Vibration = (bits >> 3) & 1;
  w->Sensitivity = (bits >> 4) & 3;
}

// The event-index switches and the display flags of byte 18.
uint8_t IndexByte(const calib_conf& c) {
  // Bit 3 is set only for camera-block mode 2, the one value Apply treats apart.
  const CalibTeltonika& t = c.TELTONIKA_MISCELLANEOUS;
  return static_cast<uint8_t>(Bit(t.save_seatbelt_evt_info, 0) | Bit(c.Miscellaneous.InformationDisplay, 1) |
                              Bit(t.save_drowsiness_evt_info, 2) |
                              Bit(c.Miscellaneous.Camerablock == kCameraBlockTwo, 3) |
                              Bit(t.save_notlisted_evt_info, 4) | Bit(t.save_distration_evt_info, 5) |
                              Bit(t.save_phone_evt_info, 6) | Bit(t.save_smoke_evt_info, 7));
}

}  // namespace

std::array<uint8_t, TeltonikaBasicSettings::kReportPayload> TeltonikaBasicSettings::Build(const calib_conf& c,
                                                                                          const Report& report) {
  std::array<uint8_t, kReportPayload> out{};
  const CalibDsm& dsm = c.DSM;
  const CalibDvr& dvr = c.DVR;
  const CalibMiscellaneous& misc = c.Miscellaneous;
  ByteWriter w(out.data(), out.size());
  for (const CalibWarning* warning : {&dsm.Drowsiness, &dsm.Distraction, &dsm.Phone, &dsm.Smoking, &dsm.Yawning}) {
    w.U8(WarningByte(*warning));
  }
  // The seatbelt byte has no vibration or sensitivity; bit 3 carries the driver position instead.
  w.U8(static_cast<uint8_t>(Bit(dsm.Seatbelt.Enable != 0, 0) | (std::min<int>(dsm.Seatbelt.WarningSound, 3) << 1) |
                            Bit(dsm.Seatbelt.DriverPos != 0, 3)));
  w.U8(dsm.SoundLevel);
  w.U8(dsm.FillOut);
  w.U8(static_cast<uint8_t>(Bit(dvr.VoiceRecording, 0) | ((dvr.GSensorSensitivity & 7) << 1) |
                            Bit(dvr.DrivingLog, 4) | Bit(misc.VideoOutFormat != 0, 5) | Bit(misc.vclip_osd, 6)));
  w.U8(dvr.RecordRatio & 0xF);
  w.U8(IndexByte(c));
  w.Bytes(report.version.data(), report.version.size());
  w.Bytes(report.micomVersion.data(), report.micomVersion.size());
  // Bit 0 is always set and Apply does not read it; bit 1 is set when the mirror display is off;
  // bit 7 marks distraction Enable 2, which byte 1 can only carry as 1.
  w.U8(static_cast<uint8_t>(Bit(true, 0) | Bit(!misc.MirrorDisplay, 1) | Bit(dsm.TestMode, 2) |
                            Bit(dsm.WorkingSpeedType != 0, 3) | Bit(dsm.TimeoutFeature, 4) | Bit(c.Speed.Type != 0, 5) |
                            Bit(misc.absence_alarm != 0, 6) | Bit(dsm.Distraction.Enable == kDistractionTwo, 7)));
  // At most 20 names are counted, but the loop writes all 20 fields, unused ones all zero, so the
  // fill-outs always start at the same offset.
  const size_t names = std::min(report.faceNames.size(), kMaxFaceNames);
  w.U8(static_cast<uint8_t>(names));
  for (size_t i = 0; i < kMaxFaceNames; ++i) {
    char field[kFaceNameSize] = {};
    // At most 9 bytes go into each 10-byte field, so every field keeps a closing zero; an
    // 11-character name keeps its first 9.
    if (i < names) std::memcpy(field, report.faceNames[i].data(), std::min(report.faceNames[i].size(), kFaceNameSize - 1));
    w.Bytes(field, sizeof(field));
  }
  for (uint8_t fill : {dsm.FillOutDrow, dsm.FillOutDist, dsm.FillOutYawn, dsm.FillOutPhone, dsm.FillOutSmoke}) {
    w.U8(fill);
  }
  return out;
}

void TeltonikaBasicSettings::Apply(const uint8_t* f, calib_conf* c) {
  CalibDsm& dsm = c->DSM;
  CalibDvr& dvr = c->DVR;
  CalibMiscellaneous& misc = c->Miscellaneous;
  CalibTeltonika& t = c->TELTONIKA_MISCELLANEOUS;
  ApplyWarning(f[0], &dsm.Drowsiness);
  ApplyWarning(f[1], &dsm.Distraction);
  ApplyWarning(f[2], &dsm.Phone);
  ApplyWarning(f[3], &dsm.Smoking);
  ApplyWarning(f[4], &dsm.Yawning);
  dsm.Seatbelt.Enable = f[5] & 1;
  dsm.Seatbelt.WarningSound = (f[5] >> 1) & 3;
  dsm.Seatbelt.DriverPos = (f[5] >> 3) & 1;
  dsm.SoundLevel = f[6];
  dsm.FillOut = f[7];
  dvr.VoiceRecording = f[8] & 1;
  dvr.GSensorSensitivity = (f[8] >> 1) & 7;
  dvr.DrivingLog = (f[8] >> 4) & 1;
  misc.VideoOutFormat = (f[8] >> 5) & 1;
  misc.vclip_osd = (f[8] >> 6) & 1;
  dvr.RecordRatio = f[9] & 0xF;
  t.save_seatbelt_evt_info = f[10] & 1;
  misc.InformationDisplay = (f[10] >> 1) & 1;
  t.save_drowsiness_evt_info = (f[10] >> 2) & 1;
  // Camera-block mode 2 is a bit of its own: set, it wins; clear, it only
  // resets a setting that held 2 (to 1).
  if ((f[10] & 0x08) != 0) {
    misc.Camerablock = kCameraBlockTwo;
  } else if (misc.Camerablock == kCameraBlockTwo) {
    misc.Camerablock = 1;
  }
  t.save_notlisted_evt_info = (f[10] >> 4) & 1;
  t.save_distration_evt_info = (f[10] >> 5) & 1;
  t.save_phone_evt_info = (f[10] >> 6) & 1;
  t.save_smoke_evt_info = (f[10] >> 7) & 1;
  // Byte 11 of the request carries what Build writes as report byte 16; a clear bit 1 turns the
  // mirror display on.
  const uint8_t flags = f[11];
  misc.MirrorDisplay = (flags & 0x02) == 0;
  dsm.TestMode = (flags >> 2) & 1;
  dsm.WorkingSpeedType = (flags >> 3) & 1;
  dsm.TimeoutFeature = (flags >> 4) & 1;
  c->Speed.Type = (flags >> 5) & 1;
  misc.absence_alarm = (flags >> 6) & 1;
  // Distraction "Enable" 2 likewise: the bit wins, else byte 1's enable.
  if ((flags & 0x80) != 0) dsm.Distraction.Enable = kDistractionTwo;
  // Bytes 12-16 are the five fill-outs Build writes at the report's end, in the same order.
  dsm.FillOutDrow = f[12];
  dsm.FillOutDist = f[13];
  dsm.FillOutYawn = f[14];
  dsm.FillOutPhone = f[15];
  dsm.FillOutSmoke = f[16];
  // The working speeds follow the type just read: a nonzero type sets each per-event speed to 8
  // and the single speed to 0, type 0 the reverse.
  const uint8_t single = dsm.WorkingSpeedType != 0 ? 0 : kSpeedCode8;
  const uint8_t perEvent = dsm.WorkingSpeedType != 0 ? kSpeedCode8 : 0;
  dsm.WorkingSpeed = single;
  for (uint8_t* speed : {&dsm.WorkingSpeedDrow, &dsm.WorkingSpeedDist, &dsm.WorkingSpeedYawn, &dsm.WorkingSpeedPhone,
                         &dsm.WorkingSpeedSmoke}) {
    *speed = perEvent;
  }
  misc.absence_save = true;
  // Runs after every field is written, so it sees the request's values.
  BasicInputCorrection(&dsm, &dvr);
}
