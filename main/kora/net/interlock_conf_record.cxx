/*
 * Converts between the device's calib_conf settings and the fixed-layout byte record the legacy
 * interlock app reads and writes. A single field table, built once, gives each record byte range
 * its kind and the calib_conf member (offset and size) behind it. Read fills a record from the
 * settings and the current time, FirstOutOfRange checks a received record, Write stores it back
 * into the settings, TimeOf pulls out the manual clock and Lines renders the record for a log.
 * Read and Write touch only the byte ranges the table names. Multi-byte numbers are big-endian in
 * the record.
 */
#include "main/kora/net/interlock_conf_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/base/uri_password.h"

namespace {

using Field = InterlockConfRecord::Field;
using Kind = InterlockConfRecord::Kind;

// Picks how a one-byte record field maps its setting: a bool member becomes Flag, which
// FirstOutOfRange limits to 0 or 1. A uint8, int16 or int32 member becomes Byte, and any other
// member type stops the build.
template <typename T>
constexpr Kind ByteKindOf() {
  static_assert(std::is_same<T, bool>::value || std::is_same<T, uint8_t>::value || std::is_same<T, int16_t>::value ||
                    std::is_same<T, int32_t>::value,
                "a one-byte field stands for a bool or a number");
  return std::is_same<T, bool>::value ? Kind::Flag : Kind::Byte;
}

// Expands to two Field members: the member's byte offset in calib_conf and its size.
// SettingNumber, SetSettingNumber and the text helpers use them to reach the setting through a raw
// byte pointer.
#define CONF_SETTING(member)                                \
  static_cast<int16_t>(offsetof(calib_conf, member)),       \
      static_cast<uint8_t>(sizeof(std::declval<calib_conf&>().member))
// A one-byte record field over a setting of any allowed width; the trailing 0 is the unused fixed
// value.
#define CONF_BYTE(at, member, label) \
  Field { at, 1, ByteKindOf<std::remove_reference_t<decltype(std::declval<calib_conf&>().member)>>(), CONF_SETTING(member), 0, label }
// Record byte 1 stands for setting 0, and record 0 for any nonzero setting, in both directions.
#define CONF_INVERTED(at, member, label) \
  Field { at, 1, Kind::Inverted, CONF_SETTING(member), 0, label }
// A four-byte big-endian record number. Number and Port differ only in the upper bound
// FirstOutOfRange applies.
#define CONF_NUMBER(at, kind, member, label) \
  Field { at, 4, kind, CONF_SETTING(member), 0, label }
// The record field is exactly as wide as the setting member, so a text keeps at most that size
// minus one characters plus its terminator.
#define CONF_TEXT(at, kind, member, label) \
  Field { at, static_cast<uint16_t>(sizeof(std::declval<calib_conf&>().member)), kind, CONF_SETTING(member), 0, label }
// Four consecutive bytes per warning: enable, vibration, sound and sensitivity. Labels are joined
// from literals, so Drowsiness at 1 gives Drowsiness_enable at byte 1 through
// Drowsiness_sensitivity at byte 4.
#define CONF_WARNING(at, block, name)                                          \
  CONF_BYTE(at, DSM.block.Enable, name "_enable"), CONF_BYTE(at + 1, DSM.block.Vibration, name "_vibration"), \
      CONF_BYTE(at + 2, DSM.block.WarningSound, name "_warning_sound"),     \
      CONF_BYTE(at + 3, DSM.block.Sensitivity, name "_sensitivity")
// Two bytes: the step at `at` and the fill-out at `at + 1`. At 28, for example, these are the
// drowsiness step and fill-out.
#define CONF_WORKING_SPEED(at, step, fillOut, name) \
  CONF_BYTE(at, DSM.step, name "_working_speed_Step"), CONF_BYTE(at + 1, DSM.fillOut, name "_working_speed_fill_out")

// A byte that Read always writes as `value` and Write ignores; setting -1 and width 0 mark it as
// having no setting behind it.
Field Fixed(uint16_t at, uint8_t value, const char* label) { return {at, 1, Kind::Fixed, -1, 0, value, label}; }
// A byte of the current time on Read; `part` 0 to 3 selects month, day, hour or minute in
// TimePartOf and TimeOf.
Field TimePart(uint16_t at, uint8_t part, const char* label) { return {at, 1, Kind::TimePart, -1, 0, part, label}; }

// The table is in record order. Offsets it leaves out, such as 101, 339 or 342 to 373, belong to
// no field, so Read and Write leave those bytes as they are.
std::vector<Field> MakeFields() {
  return {
      Fixed(0, 1, "Dip_Switch"),
      CONF_WARNING(1, Drowsiness, "Drowsiness"),
      CONF_WARNING(5, Distraction, "Distraction"),
      CONF_WARNING(9, Yawning, "Yawning"),
      CONF_WARNING(13, Phone, "Phone"),
      CONF_WARNING(17, Smoking, "Smoking"),
      CONF_BYTE(21, DSM.Seatbelt.Enable, "Seatbelt_enable"),
      CONF_BYTE(22, DSM.Seatbelt.Vibration, "Seatbelt_vibration"),
      CONF_BYTE(23, DSM.Seatbelt.WarningSound, "Seatbelt_warning_sound"),
      CONF_BYTE(24, DSM.Seatbelt.DriverPos, "Driver_Position"),
      CONF_BYTE(25, DSM.SoundLevel, "Sound_Level"),
      CONF_WORKING_SPEED(26, WorkingSpeed, FillOut, "Share"),
      CONF_WORKING_SPEED(28, WorkingSpeedDrow, FillOutDrow, "Drowsiness"),
      CONF_WORKING_SPEED(30, WorkingSpeedDist, FillOutDist, "Distraction"),
      CONF_WORKING_SPEED(32, WorkingSpeedYawn, FillOutYawn, "Yawn"),
      CONF_WORKING_SPEED(34, WorkingSpeedPhone, FillOutPhone, "Phone"),
      CONF_WORKING_SPEED(36, WorkingSpeedSmoke, FillOutSmoke, "Smoke"),
      CONF_WORKING_SPEED(38, WorkingSpeedSeatbelt, FillOutSeatbelt, "Seatbelt"),
      CONF_BYTE(40, DSM.WorkingSpeedType, "Working_speed_type"),
      CONF_BYTE(41, DSM.TestMode, "Test_Mode"),
      CONF_BYTE(42, DSM.TimeoutFeature, "Timeout_feature"),
      CONF_TEXT(43, Kind::Text, Timezone, "Manual_time_zone"),
      Field{75, 4, Kind::Year, -1, 0, 0, "Manual_time_year"},
      TimePart(79, 0, "Manual_time_month"),
      TimePart(80, 1, "Manual_time_day"),
      TimePart(81, 2, "Manual_time_hour"),
      TimePart(82, 3, "Manual_time_min"),
      CONF_BYTE(83, DVR.VoiceRecording, "Voice_recording"),
      CONF_BYTE(84, DVR.GSensorSensitivity, "G_sensor_Sensitivity"),
      CONF_BYTE(85, DVR.DrivingLog, "Driving_log"),
      CONF_BYTE(86, DVR.RecordRatio, "Record_ratio"),
      CONF_BYTE(87, DVR.Osd, "Osd"),
      CONF_BYTE(88, Miscellaneous.FMSBaudrate, "Fms_baudrate"),
      CONF_BYTE(89, Miscellaneous.FMSFormat, "Fms_format"),
      CONF_BYTE(90, Miscellaneous.VideoOutFormat, "Video_out_format"),
      CONF_BYTE(91, Miscellaneous.InformationDisplay, "Info_display"),
      CONF_INVERTED(92, Miscellaneous.MirrorDisplay, "Mirror_Display"),
      CONF_BYTE(93, Miscellaneous.KllineBaudrate, "Kline_baudrate"),
      CONF_BYTE(94, Miscellaneous.Camerablock, "Cam_block_repeat"),
      CONF_BYTE(95, Miscellaneous.Snapshot_option, "Snapshot_transmission_option"),
      CONF_BYTE(96, Miscellaneous.Snapshot, "Snapshot_transmission_Drowsiness"),
      CONF_BYTE(97, Miscellaneous.Snapshot_distraction, "Snapshot_transmission_distraction"),
      CONF_BYTE(98, Miscellaneous.Snapshot_notlisted, "Snapshot_transmission_nolisted"),
      CONF_BYTE(99, Miscellaneous.Snapshot_phone, "Snapshot_transmission_phone"),
      CONF_BYTE(100, Miscellaneous.Snapshot_smoking, "Snapshot_transmission_Smoking"),
      CONF_BYTE(102, Miscellaneous.speed_limit, "Speed_limit"),
      CONF_BYTE(103, Miscellaneous.limit_fillout, "Speed_limit_fill_out"),
      CONF_BYTE(104, Miscellaneous.language, "Language"),
      CONF_TEXT(105, Kind::Text, ETH.IP, "Ethernet_IP"),
      CONF_TEXT(137, Kind::Text, ETH.NETMASK, "Ethernet_netmask"),
      CONF_TEXT(169, Kind::Text, ETH.GATEWAY, "Ethernet_gateway"),
      CONF_BYTE(201, ETH.DHCP, "Dhcp"),
      CONF_BYTE(202, ETH.FMS, "Fms"),
      CONF_TEXT(203, Kind::Text, ETH.FMSIIP, "Fms_IP"),
      CONF_NUMBER(235, Kind::Port, ETH.FMSIPORT, "Port"),
      CONF_TEXT(239, Kind::Text, ETH.FTPIP, "FTP_IP"),
      CONF_TEXT(271, Kind::Text, ETH.FTPID, "FTP_ID"),
      CONF_TEXT(303, Kind::Secret, ETH.FTPPW, "FTP_passwd"),
      CONF_BYTE(335, ZUNA_LINK.enable, "ZUNA_Link"),
      Fixed(336, 0, "ZUNA_Record"),
      Fixed(337, 7, "ZUNA_FMS"),
      CONF_BYTE(338, ZUNA_LINK.evt_snap, "ZUNA_Snapshot"),
      // The record says 0 GPS, 1 CAN; the setting is 1 for GPS.
      CONF_INVERTED(340, Speed.Signal, "SPEED SIGNAL"),
      CONF_BYTE(341, Speed.Type, "SPEED TYPE"),
      CONF_NUMBER(374, Kind::Port, VSTREAM.PORT, "RTSP PORT"),
      CONF_NUMBER(378, Kind::Port, VSTREAM.PORTR, "RTSP PORTR"),
      CONF_TEXT(382, Kind::Text, VSTREAM.URI, "RTSP URI"),
      CONF_BYTE(740, Miscellaneous.absence_alarm, "ABSENCE ALARM"),
      CONF_BYTE(741, Miscellaneous.vidori_send_time, "VIDORI SEND TIME"),
      CONF_TEXT(742, Kind::Text, Miscellaneous.vidori_uuid, "VIDORI UUID"),
      CONF_BYTE(774, DSM.CalibrationRange, "Test_Mode_Range"),
      CONF_BYTE(775, Miscellaneous.absence_working_speed, "ABSENCE SPEED"),
  };
}

#undef CONF_SETTING
#undef CONF_BYTE
#undef CONF_INVERTED
#undef CONF_NUMBER
#undef CONF_TEXT
#undef CONF_WARNING
#undef CONF_WORKING_SPEED

// A number setting of one, two or four bytes (bool as 0/1, int16 and int32
// signed).
int64_t SettingNumber(const calib_conf& conf, const Field& field) {
  // The setting width picks the read. A one-byte setting comes back unsigned, so a bool reads as 0
  // or 1 and a uint8 as 0 to 255, while two- and four-byte settings are sign-extended; memcpy
  // avoids unaligned access.
  const auto* at = reinterpret_cast<const uint8_t*>(&conf) + field.setting;
  switch (field.settingWidth) {
    case 1:
      return at[0];
    case 2: {
      int16_t value;
      std::memcpy(&value, at, sizeof(value));
      return value;
    }
    default: {
      int32_t value;
      std::memcpy(&value, at, sizeof(value));
      return value;
    }
  }
}

// Truncates `number` to the setting's width. A value of 200 stays 200 in an int16 setting, while
// 0x12345 in a two-byte setting would keep only 0x2345.
void SetSettingNumber(calib_conf* conf, const Field& field, uint32_t number) {
  auto* at = reinterpret_cast<uint8_t*>(conf) + field.setting;
  switch (field.settingWidth) {
    case 1:
      at[0] = static_cast<uint8_t>(number);
      return;
    case 2: {
      const auto value = static_cast<int16_t>(number);
      std::memcpy(at, &value, sizeof(value));
      return;
    }
    default: {
      const auto value = static_cast<int32_t>(number);
      std::memcpy(at, &value, sizeof(value));
      return;
    }
  }
}

// Points at the setting's characters in place; callers bound reads with strnlen on settingWidth
// rather than relying on a terminator.
const char* SettingText(const calib_conf& conf, const Field& field) {
  return reinterpret_cast<const char*>(&conf) + field.setting;
}

// The record's text field, terminated.
std::string RecordText(const InterlockConfRecord::Bytes& record, const Field& field) {
  // strnlen stops at the field's width, so a text that fills the field to its last byte is taken
  // whole without reading into the next field.
  const auto* start = reinterpret_cast<const char*>(record.data() + field.offset);
  return std::string(start, strnlen(start, field.width));
}

void PutText(InterlockConfRecord::Bytes* record, const Field& field, const char* text, size_t size) {
  uint8_t* at = record->data() + field.offset;
  // Zero-fills the whole field, then copies at most width - 1 characters, so the record text is
  // always terminated: a 32-byte field given 40 characters keeps the first 31.
  std::fill(at, at + field.width, 0);
  const size_t length = std::min(strnlen(text, size), static_cast<size_t>(field.width - 1));
  std::memcpy(at, text, length);
}

// tm_mon counts from 0, hence the +1: a January time gives month 1.
int TimePartOf(const std::tm& now, uint8_t part) {
  switch (part) {
    case 0:
      return now.tm_mon + 1;
    case 1:
      return now.tm_mday;
    case 2:
      return now.tm_hour;
    default:
      return now.tm_min;
  }
}

}  // namespace

// Built on first use; a function-local static is initialised exactly once, even when several
// threads call.
const std::vector<Field>& InterlockConfRecord::Fields() {
  static const std::vector<Field> kFields = MakeFields();
  return kFields;
}

// Hour and minute are not checked, and day is not matched to the month, so 31 February passes.
bool InterlockConfRecord::ManualTime::Valid() const {
  return year >= 2020 && year <= 2100 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Fills the record field by field from conf and `now`; the time fields come from `now`, not from
// any setting.
void InterlockConfRecord::Read(const calib_conf& conf, const std::tm& now, Bytes* record) {
  for (const Field& field : Fields()) {
    uint8_t* at = record->data() + field.offset;
    switch (field.kind) {
      // Settings wider than a byte are clamped, so an int16 setting of -5 reads as 0 and one of
      // 300 reads as 255.
      case Kind::Byte:
      case Kind::Flag:
        *at = static_cast<uint8_t>(std::clamp<int64_t>(SettingNumber(conf, field), 0, 255));
        break;
      case Kind::Inverted:
        *at = SettingNumber(conf, field) != 0 ? 0 : 1;
        break;
      case Kind::Number:
      case Kind::Port:
        // A negative int32 setting converts to its two's-complement u32, so -1 goes out as FF FF
        // FF FF.
        bytecodec::PutBe32(at, static_cast<uint32_t>(SettingNumber(conf, field)));
        break;
      case Kind::Text:
        // The length limit is the setting's size, so an unterminated setting is never read past
        // its end.
        PutText(record, field, SettingText(conf, field), field.settingWidth);
        break;
      // A stored password is never copied into the record: the app sees the mask when one is set
      // and an empty field otherwise.
      case Kind::Secret: {
        const char* stored = SettingText(conf, field);
        const bool set = strnlen(stored, field.settingWidth) > 0;
        PutText(record, field, set ? kMaskedPassword : "", sizeof(kMaskedPassword));
        break;
      }
      case Kind::Fixed:
        *at = field.value;
        break;
      // tm_year counts from 1900, so the record carries the full year.
      case Kind::Year:
        bytecodec::PutBe32(at, static_cast<uint32_t>(now.tm_year + 1900));
        break;
      case Kind::TimePart:
        *at = static_cast<uint8_t>(TimePartOf(now, field.value));
        break;
    }
  }
}

// Returns the first failing field in table order, or nullptr if none fails. Byte, Text, Secret and
// time fields are not range-checked, so a Byte field passes any value from 0 to 255.
const Field* InterlockConfRecord::FirstOutOfRange(const Bytes& record) {
  for (const Field& field : Fields()) {
    const uint8_t* at = record.data() + field.offset;
    switch (field.kind) {
      case Kind::Flag:
      case Kind::Inverted:
        if (*at > 1) return &field;
        break;
      case Kind::Number:
        // The raw unsigned value is compared, before any narrowing into the setting.
        if (bytecodec::GetBe32(at) > kMaxNumber) return &field;
        break;
      case Kind::Port:
        if (bytecodec::GetBe32(at) > kMaxPort) return &field;
        break;
      default:
        break;
    }
  }
  return nullptr;
}

// Applies the record to conf in table order. Fixed, Year and TimePart fields are skipped here
// because the manual time is read through TimeOf instead.
void InterlockConfRecord::Write(const Bytes& record, calib_conf* conf) {
  for (const Field& field : Fields()) {
    const uint8_t* at = record.data() + field.offset;
    switch (field.kind) {
      case Kind::Byte:
      case Kind::Flag:
        // A record byte is 0 to 255, so a negative value in a wider setting can never be written
        // back from the record.
        SetSettingNumber(conf, field, *at);
        break;
      case Kind::Inverted:
        SetSettingNumber(conf, field, *at != 0 ? 0 : 1);
        break;
      case Kind::Number:
      case Kind::Port:
        // SetSettingNumber narrows the value to the setting's width, dropping any high bits beyond
        // it.
        SetSettingNumber(conf, field, bytecodec::GetBe32(at));
        break;
      case Kind::Text:
      case Kind::Secret: {
        // Read only up to the field's width, so an unterminated record text is cut there rather
        // than overrunning.
        const std::string text = RecordText(record, field);
        // The mask the app read back keeps the stored password.
        if (field.kind == Kind::Secret && text == kMaskedPassword) break;
        // The setting is cleared to its full size before the copy, so no tail of a longer earlier
        // text survives.
        char* setting = reinterpret_cast<char*>(conf) + field.setting;
        std::memset(setting, 0, field.settingWidth);
        CopyText(setting, field.settingWidth, text.c_str());
        break;
      }
      case Kind::Fixed:
      case Kind::Year:
      case Kind::TimePart:
        break;
    }
  }
}

InterlockConfRecord::ManualTime InterlockConfRecord::TimeOf(const Bytes& record) {
  ManualTime time;
  for (const Field& field : Fields()) {
    const uint8_t* at = record.data() + field.offset;
    // The year is capped at 9999 before narrowing to int; Valid then limits it to 2020 through
    // 2100.
    if (field.kind == Kind::Year) time.year = static_cast<int>(std::min<uint32_t>(bytecodec::GetBe32(at), 9999));
    if (field.kind != Kind::TimePart) continue;
    // field.value indexes this array, so every TimePart's value must stay within 0 to 3.
    int* part[] = {&time.month, &time.day, &time.hour, &time.minute};
    *part[field.value] = *at;
  }
  return time;
}

// Produces one line per field; since numbers print in hex, the FMS port 554 shows as " Port :
// [22a]".
std::vector<std::string> InterlockConfRecord::Lines(const Bytes& record) {
  std::vector<std::string> lines;
  for (const Field& field : Fields()) {
    const uint8_t* at = record.data() + field.offset;
    // snprintf cuts a longer text to 159 characters rather than overflowing the buffer.
    char value[160];
    switch (field.kind) {
      // Every Text field is passed through MaskUriPassword, not only the stream URI.
      case Kind::Text: {
        const std::string text = RecordText(record, field);
        // The stream name carries its viewers' password.
        std::snprintf(value, sizeof(value), "%s", MaskUriPassword(text).c_str());
        break;
      }
      // Shows the mask for any non-empty password and never the stored text.
      case Kind::Secret:
        std::snprintf(value, sizeof(value), "%s", RecordText(record, field).empty() ? "" : kMaskedPassword);
        break;
      case Kind::Year:
        std::snprintf(value, sizeof(value), "%d", static_cast<int>(bytecodec::GetBe32(at)));
        break;
      case Kind::TimePart:
        std::snprintf(value, sizeof(value), "%d", *at);
        break;
      // Numbers and ports print in hex without a 0x prefix, while the year and time parts print in
      // decimal.
      case Kind::Number:
      case Kind::Port:
        std::snprintf(value, sizeof(value), "%x", bytecodec::GetBe32(at));
        break;
      // Byte, Flag, Inverted and Fixed fields print their record byte in hex, so an inverted field
      // shows the record's value, not the setting's.
      default:
        std::snprintf(value, sizeof(value), "%x", *at);
        break;
    }
    lines.push_back(std::string(" ") + field.label + " : [" + value + "]");
  }
  return lines;
}
