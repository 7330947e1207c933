/*
 * A compile-time table describes every settings field of the byte-packed calib_conf record: its
 * JSON group, object and key; its byte offset, width and kind; the value the constructor writes;
 * the value used when a load lacks the key; and, on most rows, a profile INI key and a geotab
 * mode. Rows are built by Row and the RowBuilder chain, with AT measuring each member and KindOf
 * typing it. CalibFields walks the table: begin/end let callers iterate it, Find locates a row by
 * its three names, Number/SetNumber and Text/SetText move bytes at the row's offset, and
 * Missing/IniDefault turn a row's rule into a value from the vss flag and the speed unit.
 */
#include "main/kora/config/calib_conf_fields.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "main/kora/base/text_copy.h"

namespace {

// Chooses the kind from the member's declared type at compile time. The four scalar tests come
// first; only a char array reaches the end and becomes Text. Any other type, such as float or a
// signed char, fails the static_assert, so adding such a member to calib_conf stops the build
// rather than giving a row that reads the wrong number of bytes.
template <typename T>
constexpr CalibKind KindOf() {
  if (std::is_same<T, bool>::value) return CalibKind::Bool;
  if (std::is_same<T, uint8_t>::value) return CalibKind::U8;
  if (std::is_same<T, int16_t>::value) return CalibKind::I16;
  if (std::is_same<T, int32_t>::value) return CalibKind::I32;
  static_assert(std::is_same<T, bool>::value || std::is_same<T, uint8_t>::value || std::is_same<T, int16_t>::value ||
                    std::is_same<T, int32_t>::value ||
                    (std::is_array<T>::value && std::is_same<std::remove_extent_t<T>, char>::value),
                "a settings field is a byte, a bool, an int16, an int32 or a text");
  return CalibKind::Text;
}

// Offset and width fit in 16 bits because calib_conf.h asserts the whole record is 1764 bytes.
struct Place {
  uint16_t offset;
  // Byte count of the member, e.g. 32 for a char[32] text. Text and SetText bound themselves by
  // it; for numbers it matches the kind.
  uint16_t width;
  CalibKind kind;
};

// Measures a member given by its path inside calib_conf, which may be nested, such as
// DSM.Drowsiness.Enable. decltype on the unparenthesised member access gives the declared type, so
// a char[32] stays an array and KindOf sees Text. Example: AT(CAN.Baudrate) gives offset 4, width
// 4, kind I32, since the header puts CAN at 4 and Baudrate first in it.
#define AT(member)                                                                 \
  Place {                                                                          \
    static_cast<uint16_t>(offsetof(calib_conf, member)),                           \
        static_cast<uint16_t>(sizeof(std::declval<calib_conf&>().member)),         \
        KindOf<decltype(std::declval<calib_conf&>().member)>()                      \
  }

// The value the calib_conf constructor writes after zero-filling the record. With has false the
// field keeps the zero from the memset.
struct Initial {
  bool has;
  CalibValue value;
};
// Used for fields whose construction value is the zero already there, such as the Brake and RPM
// signal rows.
constexpr Initial kNone{false, {0, nullptr}};
constexpr Initial I(int64_t number) { return {true, {number, nullptr}}; }
// The text must be a literal or another constant with static storage, since the row keeps only the
// pointer.
constexpr Initial IS(const char* text) { return {true, {0, text}}; }

// How a value is found for a field a load does not supply. value serves the plain case; vss is
// consulted only by the ByVss rule.
struct Missing {
  // For the FillOutByUnit and two Seatbelt rules the number is computed in CalibFields::Missing,
  // and both value slots stay zero.
  CalibMissing rule;
  CalibValue value;
  CalibValue vss;
};
// The same value goes in both slots; under the Value rule Missing ignores the vss slot.
constexpr Missing M(int64_t number) { return {CalibMissing::Value, {number, nullptr}, {number, nullptr}}; }
constexpr Missing MS(const char* text) { return {CalibMissing::Value, {0, text}, {0, text}}; }
// without is returned when Missing is called with vss false, with when it is true. Example: the
// ETH FMS row, Vss(0, 1), gives 0 or 1 accordingly.
constexpr Missing Vss(int64_t without, int64_t with) {
  return {CalibMissing::ByVss, {without, nullptr}, {with, nullptr}};
}
constexpr Missing VssS(const char* without, const char* with) {
  return {CalibMissing::ByVss, {0, without}, {0, with}};
}
// The fill-out speed then depends on the unit passed to Missing: 40 for unit 0, 25 otherwise.
constexpr Missing kFillOut{CalibMissing::FillOutByUnit, {0, nullptr}, {0, nullptr}};
constexpr Missing kSeatbeltSpeed{CalibMissing::SeatbeltSpeed, {0, nullptr}, {0, nullptr}};
constexpr Missing kSeatbeltFillOut{CalibMissing::SeatbeltFillOut, {0, nullptr}, {0, nullptr}};

// A row under construction: the JSON columns first, then the vehicle
// profile's key (Ini) and the Geotab part (Geotab) where the field has them.
struct RowBuilder {
  CalibField field;

  // INI key whose default is a fixed number, 0 unless given, as with Camerablock's 1.
  constexpr RowBuilder Ini(const char* section, const char* key, int64_t value = 0) const {
    return WithIni({section, key, CalibIniDefault::Value, {value, nullptr}});
  }
  // INI key for a text field. The default text is empty unless given, as it is for the ETH URL
  // rows.
  constexpr RowBuilder IniText(const char* section, const char* key, const char* value = "") const {
    return WithIni({section, key, CalibIniDefault::Value, {0, value}});
  }
  // INI key whose default is computed by IniDefault from the unit and vss flag; the stored value
  // stays zero.
  constexpr RowBuilder IniRule(const char* section, const char* key, CalibIniDefault rule) const {
    return WithIni({section, key, rule, {0, nullptr}});
  }
  // Replaces the None that Row sets; a later call would overwrite an earlier one.
  constexpr RowBuilder Geotab(CalibGeotab part) const {
    RowBuilder next = *this;
    next.field.geotab = part;
    return next;
  }
  // Lets a builder chain stand directly as an element of the CalibField array.
  constexpr operator CalibField() const { return field; }

 private:
  constexpr RowBuilder WithIni(CalibIni ini) const {
    RowBuilder next = *this;
    next.field.ini = ini;
    return next;
  }
};

// Builds the bare row with no INI key (null section and key) and geotab None. The braces fill
// CalibField in its member order, so a new CalibField member must also be placed here. readBack
// defaults to true; among the rows below only ASSM passes false.
constexpr RowBuilder Row(const char* group, const char* object, const char* key, Place place, Initial initial,
                         Missing missing, bool readBack = true) {
  return {{group, object, key, place.offset, place.width, place.kind, initial.has, initial.value, missing.rule,
           missing.value, missing.vss, readBack, CalibIni{nullptr, nullptr, CalibIniDefault::Value, {0, nullptr}},
           CalibGeotab::None}};
}

// Geotab modes as given to .Geotab(); rows that never call it keep CalibGeotab::None.
constexpr CalibGeotab kGeo = CalibGeotab::Exchanged;
constexpr CalibGeotab kGeoSetOnly = CalibGeotab::SetOnly;
constexpr CalibGeotab kGeoForced = CalibGeotab::Forced;

// Shared by the initial and missing value of its row.
constexpr char kUri[] = "user=admin_password=qZmrtek3_channel=1_stream=0.sdp?real_stream";
constexpr char kUri2[] = "user=admin_password=qZmrtek3_channel=1_stream=1.sdp?real_stream";
// Each of these serves its ETH row three times: as initial value, missing value and INI default.
constexpr char kDataUri1[] = "http://192.0.2.10:10080/safety/drowsy";
constexpr char kDataUri2[] = "http://192.0.2.10:10080/safety/yawn";
constexpr char kImgUri[] = "http://192.0.2.10:8088/Safety/imgFileSystem";
// String-literal concatenation prefixes it only to the missing values of the three SCOPE rows;
// their initial values are the short forms.
#define ONVIF_SCOPE "onvif://www.onvif.org"

// JSON group names. G holds only MAGIC, and the Timezone field is listed under DVR although it
// sits outside calib_conf.DVR.
constexpr char G[] = "GLOBAL";
constexpr char CAN[] = "CAN";
constexpr char SPEED[] = "Speed";
constexpr char DSM[] = "DSM";
constexpr char DVR[] = "DVR";
constexpr char MISC[] = "Miscellaneous";
constexpr char ETH[] = "ETH";
constexpr char VS[] = "VSTREAM";
constexpr char ZUNA[] = "ZUNA_LINK";
constexpr char TELT[] = "TELTONIKA_MISCELLANEOUS";
constexpr char REQ[] = "REQ_OPTION";
constexpr char SD[] = "SD_INFO";

// Sections of the vehicle profile INI text.
constexpr char iVEH[] = "Vehicle";
// The miscellaneous section is spelt in lower case, unlike the JSON group MISC, so the two
// constants are not interchangeable.
constexpr char iSPEED[] = "Speed";
constexpr char iDSM[] = "DSM";
constexpr char iDVR[] = "DVR";
constexpr char iMISC[] = "miscellaneous";
constexpr char iETH[] = "ETH";
constexpr char iVS[] = "VSTREAM";
constexpr char iZUNA[] = "ZUNA_LINK";
constexpr char iTELT[] = "TELTONIKA_MISCELLANEOUS";

// The six warnings other than the seat belt share their values; the profile
// keys are "<prefix>.enable" ... in the DSM section.
#define WARNING(name, prefix, geoSwitches, geoSensitivity)                                                  \
  Row(DSM, #name, "Enable", AT(DSM.name.Enable), I(1), M(1)).Ini(iDSM, prefix ".enable").Geotab(geoSwitches), \
      Row(DSM, #name, "Vibration", AT(DSM.name.Vibration), I(1), M(1))                                      \
          .Ini(iDSM, prefix ".vibration")                                                                   \
          .Geotab(geoSwitches),                                                                             \
      Row(DSM, #name, "WarningSound", AT(DSM.name.WarningSound), I(1), M(1))                                \
          .Ini(iDSM, prefix ".warning_sound")                                                               \
          .Geotab(geoSwitches),                                                                             \
      Row(DSM, #name, "Sensitivity", AT(DSM.name.Sensitivity), I(2), M(2))                                  \
          .Ini(iDSM, prefix ".sensitivity")                                                                 \
          .Geotab(geoSensitivity)

// A working-speed code and its fill-out speed.
#define SPEED_PAIR(speed, fillout, suffix, geo)                                       \
  Row(DSM, nullptr, #speed, AT(DSM.speed), I(5), M(6)).Ini(iDSM, "working_speed" suffix).Geotab(geo), \
      Row(DSM, nullptr, #fillout, AT(DSM.fillout), I(40), kFillOut)                   \
          .IniRule(iDSM, "fillout" suffix, CalibIniDefault::FillOutByUnit)            \
          .Geotab(geo)

// The table the constructor iterates and Find searches, in this order. Each WARNING expands to
// four rows and each SPEED_PAIR to two. Example: SPEED_PAIR(WorkingSpeedDrow, FillOutDrow,
// "_drow", kGeo) gives WorkingSpeedDrow with INI key working_speed_drow, initial 5 and missing 6,
// and FillOutDrow with initial 40 and its missing and INI values from the unit. Construction and
// missing values may differ: HWSwitchLock is built as 1 but filled as 0 when missing, and NIC is
// built as eth0 but filled as usb0. MAGIC, send_config, r_format and the two SD_INFO rows have no
// INI key.
const CalibField kFields[] = {
    Row(G, nullptr, "MAGIC", AT(MAGIC), I(0), M(0)),

    Row(CAN, nullptr, "Baudrate", AT(CAN.Baudrate), I(500000), M(500000)).Ini(iVEH, "baud_rate"),
    Row(CAN, "Speed", "Type", AT(CAN.Speed.Type), I(10), M(10)).Ini(iVEH, "speed.type"),
    Row(CAN, "Speed", "Mid", AT(CAN.Speed.Mid), I(790), M(790)).Ini(iVEH, "speed.mid"),
    Row(CAN, "Speed", "Mpos", AT(CAN.Speed.Mpos), I(6), M(6)).Ini(iVEH, "speed.mpos"),
    Row(CAN, "Speed", "Lid", AT(CAN.Speed.Lid), I(790), M(790)).Ini(iVEH, "speed.lid"),
    Row(CAN, "Speed", "Lpos", AT(CAN.Speed.Lpos), I(8), M(8)).Ini(iVEH, "speed.lpos"),
    Row(CAN, "Speed", "Factor", AT(CAN.Speed.Factor), I(5000), M(5000)).Ini(iVEH, "speed.factor"),
    Row(CAN, "Speed", "Base", AT(CAN.Speed.Base), I(0), M(0)).Ini(iVEH, "speed.base"),
    Row(CAN, "Left", "Type", AT(CAN.Left.Type), I(10), M(10)).Ini(iVEH, "left.type"),
    Row(CAN, "Left", "Id", AT(CAN.Left.Id), I(1680), M(1680)).Ini(iVEH, "left.id"),
    Row(CAN, "Left", "Pos", AT(CAN.Left.Pos), I(3), M(3)).Ini(iVEH, "left.pos"),
    Row(CAN, "Left", "PosBit", AT(CAN.Left.PosBit), I(0), M(0)).Ini(iVEH, "left.posbit"),
    Row(CAN, "Left", "Active", AT(CAN.Left.Active), I(1), M(1)).Ini(iVEH, "left.active"),
    Row(CAN, "Left", "Delay", AT(CAN.Left.Delay), I(60), M(60)).Ini(iVEH, "left.delay"),
    Row(CAN, "Right", "Type", AT(CAN.Right.Type), I(10), M(10)).Ini(iVEH, "right.type"),
    Row(CAN, "Right", "Id", AT(CAN.Right.Id), I(1680), M(1680)).Ini(iVEH, "right.id"),
    Row(CAN, "Right", "Pos", AT(CAN.Right.Pos), I(3), M(3)).Ini(iVEH, "right.pos"),
    Row(CAN, "Right", "PosBit", AT(CAN.Right.PosBit), I(0), M(0)).Ini(iVEH, "right.posbit"),
    Row(CAN, "Right", "Active", AT(CAN.Right.Active), I(1), M(1)).Ini(iVEH, "right.active"),
    Row(CAN, "Right", "Delay", AT(CAN.Right.Delay), I(60), M(60)).Ini(iVEH, "right.delay"),
    Row(CAN, "Brake", "Type", AT(CAN.Brake.Type), kNone, M(10)).Ini(iVEH, "brake.type"),
    Row(CAN, "Brake", "Id", AT(CAN.Brake.Id), kNone, M(0)).Ini(iVEH, "brake.id"),
    Row(CAN, "Brake", "Pos", AT(CAN.Brake.Pos), kNone, M(0)).Ini(iVEH, "brake.pos"),
    Row(CAN, "Brake", "PosBit", AT(CAN.Brake.PosBit), kNone, M(0)).Ini(iVEH, "brake.posbit"),
    Row(CAN, "Brake", "Active", AT(CAN.Brake.Active), kNone, M(0)).Ini(iVEH, "brake.active"),
    Row(CAN, "Brake", "Delay", AT(CAN.Brake.Delay), kNone, M(60)).Ini(iVEH, "brake.delay"),
    Row(CAN, "RPM", "Type", AT(CAN.RPM.Type), kNone, M(10)).Ini(iVEH, "rpm.type"),
    Row(CAN, "RPM", "Mid", AT(CAN.RPM.Mid), kNone, M(0)).Ini(iVEH, "rpm.mid"),
    Row(CAN, "RPM", "Mpos", AT(CAN.RPM.Mpos), kNone, M(0)).Ini(iVEH, "rpm.mpos"),
    Row(CAN, "RPM", "Lid", AT(CAN.RPM.Lid), kNone, M(0)).Ini(iVEH, "rpm.lid"),
    Row(CAN, "RPM", "Lpos", AT(CAN.RPM.Lpos), kNone, M(0)).Ini(iVEH, "rpm.lpos"),
    Row(CAN, "RPM", "Factor", AT(CAN.RPM.Factor), kNone, M(5000)).Ini(iVEH, "rpm.factor"),
    Row(CAN, "RPM", "Base", AT(CAN.RPM.Base), kNone, M(0)).Ini(iVEH, "rpm.base"),
    Row(CAN, "SeatBelt", "Type", AT(CAN.SeatBelt.Type), kNone, M(10)).Ini(iVEH, "seatbelt.type"),
    Row(CAN, "SeatBelt", "Id", AT(CAN.SeatBelt.Id), I(0), M(0)).Ini(iVEH, "seatbelt.id"),
    Row(CAN, "SeatBelt", "Pos", AT(CAN.SeatBelt.Pos), I(0), M(0)).Ini(iVEH, "seatbelt.pos"),
    Row(CAN, "SeatBelt", "PosBit", AT(CAN.SeatBelt.PosBit), I(0), M(0)).Ini(iVEH, "seatbelt.posbit"),
    Row(CAN, "SeatBelt", "Active", AT(CAN.SeatBelt.Active), I(0), M(0)).Ini(iVEH, "seatbelt.active"),
    Row(CAN, "SeatBelt", "Delay", AT(CAN.SeatBelt.Delay), I(0), M(60)).Ini(iVEH, "seatbelt.delay"),
    Row(CAN, "CANTx", "can_tx_en", AT(CAN.can_tx_en), kNone, M(0)).Ini(iVEH, "dsm.can_tx_en"),
    Row(CAN, "CANTx", "can_tx_id1", AT(CAN.can_tx_id1), kNone, M(0)).Ini(iVEH, "dsm.can_tx_id1"),
    Row(CAN, "CANTx", "can_tx_id2", AT(CAN.can_tx_id2), kNone, M(0)).Ini(iVEH, "dsm.can_tx_id2"),

    Row(SPEED, nullptr, "Type", AT(Speed.Type), I(0), M(0)).Ini(iSPEED, "display_type"),
    Row(SPEED, nullptr, "Signal", AT(Speed.Signal), I(1), M(1)).Ini(iSPEED, "signal"),

    Row(DSM, nullptr, "HWSwitchLock", AT(DSM.HWSwitchLock), I(1), M(0))
        .Ini(iDSM, "hardware_switch_lock")
        .Geotab(kGeoForced),
    Row(DSM, nullptr, "SoundLevel", AT(DSM.SoundLevel), I(4), M(4)).Ini(iDSM, "sound_level").Geotab(kGeo),
    Row(DSM, nullptr, "Noface_enable", AT(DSM.Noface_enable), kNone, M(0)).Ini(iDSM, "noface_enable").Geotab(kGeo),
    Row(DSM, nullptr, "TestMode", AT(DSM.TestMode), I(0), M(0)).Ini(iDSM, "test_mode").Geotab(kGeo),
    Row(DSM, nullptr, "CalibrationRange", AT(DSM.CalibrationRange), I(0), M(0))
        .Ini(iDSM, "test_mode_range")
        .Geotab(kGeo),
    Row(DSM, nullptr, "TimeoutFeature", AT(DSM.TimeoutFeature), I(0), M(0)).Ini(iDSM, "timeout_feature").Geotab(kGeo),
    Row(DSM, nullptr, "WorkingSpeedType", AT(DSM.WorkingSpeedType), I(0), M(0))
        .Ini(iDSM, "working_speed_type")
        .Geotab(kGeo),
    SPEED_PAIR(WorkingSpeed, FillOut, "", kGeo),
    SPEED_PAIR(WorkingSpeedDrow, FillOutDrow, "_drow", kGeo),
    SPEED_PAIR(WorkingSpeedDist, FillOutDist, "_dist", kGeo),
    SPEED_PAIR(WorkingSpeedYawn, FillOutYawn, "_yawn", kGeo),
    SPEED_PAIR(WorkingSpeedPhone, FillOutPhone, "_phone", kGeo),
    SPEED_PAIR(WorkingSpeedSmoke, FillOutSmoke, "_smoke", kGeo),
    SPEED_PAIR(WorkingSpeedHeaddown, FillOutHeaddown, "_headdown", kGeoSetOnly),
    Row(DSM, nullptr, "WorkingSpeedSeatbelt", AT(DSM.WorkingSpeedSeatbelt), I(5), kSeatbeltSpeed)
        .Ini(iDSM, "working_speed_seatbelt")
        .Geotab(kGeoSetOnly),
    Row(DSM, nullptr, "FillOutSeatbelt", AT(DSM.FillOutSeatbelt), I(40), kSeatbeltFillOut)
        .IniRule(iDSM, "fillout_seatbelt", CalibIniDefault::SeatbeltFillOut)
        .Geotab(kGeoSetOnly),
    Row(DSM, nullptr, "drow_vibration_on", AT(DSM.drow_vibration_on), kNone, M(0))
        .Ini(iDSM, "drow_vibration_on")
        .Geotab(kGeo),
    Row(DSM, nullptr, "drow_vibration_off", AT(DSM.drow_vibration_off), kNone, M(0))
        .Ini(iDSM, "drow_vibration_off")
        .Geotab(kGeo),
    Row(DSM, nullptr, "dist_vibration_on", AT(DSM.dist_vibration_on), kNone, M(0))
        .Ini(iDSM, "dist_vibration_on")
        .Geotab(kGeo),
    Row(DSM, nullptr, "dist_vibration_off", AT(DSM.dist_vibration_off), kNone, M(0))
        .Ini(iDSM, "dist_vibration_off")
        .Geotab(kGeo),
    Row(DSM, nullptr, "yawn_vibration_on", AT(DSM.yawn_vibration_on), kNone, M(0))
        .Ini(iDSM, "yawn_vibration_on")
        .Geotab(kGeo),
    Row(DSM, nullptr, "yawn_vibration_off", AT(DSM.yawn_vibration_off), kNone, M(0))
        .Ini(iDSM, "yawn_vibration_off")
        .Geotab(kGeo),
    Row(DSM, nullptr, "phone_vibration_on", AT(DSM.phone_vibration_on), kNone, M(0))
        .Ini(iDSM, "phone_vibration_on")
        .Geotab(kGeo),
    Row(DSM, nullptr, "phone_vibration_off", AT(DSM.phone_vibration_off), kNone, M(0))
        .Ini(iDSM, "phone_vibration_off")
        .Geotab(kGeo),
    Row(DSM, nullptr, "smoke_vibration_on", AT(DSM.smoke_vibration_on), kNone, M(0))
        .Ini(iDSM, "smoke_vibration_on")
        .Geotab(kGeo),
    Row(DSM, nullptr, "smoke_vibration_off", AT(DSM.smoke_vibration_off), kNone, M(0))
        .Ini(iDSM, "smoke_vibration_off")
        .Geotab(kGeo),
    Row(DSM, nullptr, "seatbelt_vibration_on", AT(DSM.seatbelt_vibration_on), kNone, M(0))
        .Ini(iDSM, "seatbelt_vibration_on")
        .Geotab(kGeo),
    Row(DSM, nullptr, "seatbelt_vibration_off", AT(DSM.seatbelt_vibration_off), kNone, M(0))
        .Ini(iDSM, "seatbelt_vibration_off")
        .Geotab(kGeo),
    WARNING(Drowsiness, "drowsiness", kGeo, kGeo),
    WARNING(Distraction, "distraction", kGeo, kGeo),
    WARNING(Phone, "phone", kGeo, kGeo),
    WARNING(Smoking, "smoking", kGeo, kGeo),
    WARNING(Headdown, "headdown", CalibGeotab::None, CalibGeotab::None),
    WARNING(Yawning, "yawning", kGeo, kGeoForced),
    Row(DSM, "Seatbelt", "Enable", AT(DSM.Seatbelt.Enable), I(1), M(0)).Ini(iDSM, "seatbelt.enable").Geotab(kGeo),
    Row(DSM, "Seatbelt", "Vibration", AT(DSM.Seatbelt.Vibration), I(0), M(0))
        .Ini(iDSM, "seatbelt.vibration")
        .Geotab(kGeoForced),
    Row(DSM, "Seatbelt", "WarningSound", AT(DSM.Seatbelt.WarningSound), I(1), M(0))
        .Ini(iDSM, "seatbelt.warning_sound")
        .Geotab(kGeo),
    Row(DSM, "Seatbelt", "DriverPos", AT(DSM.Seatbelt.DriverPos), I(1), M(1))
        .Ini(iDSM, "seatbelt.driver_pos")
        .Geotab(kGeo),

    Row(DVR, nullptr, "Timezone", AT(Timezone), IS("Asia/Seoul"), MS("Asia/Seoul")).IniText(iDVR, "timezone").Geotab(kGeo),
    Row(DVR, nullptr, "DrivingLog", AT(DVR.DrivingLog), I(1), M(1)).Ini(iDVR, "driving_log").Geotab(kGeo),
    Row(DVR, nullptr, "VoiceRecording", AT(DVR.VoiceRecording), I(1), M(1)).Ini(iDVR, "voice_recording").Geotab(kGeo),
    Row(DVR, nullptr, "GSensorSensitivity", AT(DVR.GSensorSensitivity), I(3), M(3))
        .Ini(iDVR, "gsensor_sensitivity")
        .Geotab(kGeo),
    Row(DVR, nullptr, "RecordRatio", AT(DVR.RecordRatio), I(3), M(3)).Ini(iDVR, "record_ratio").Geotab(kGeo),
    Row(DVR, nullptr, "Osd", AT(DVR.Osd), I(0), M(0)).Ini(iDVR, "osd").Geotab(kGeo),
    Row(DVR, nullptr, "RecordPreTime", AT(DVR.RecordPreTime), I(15), M(15)).Ini(iDVR, "record_pretime").Geotab(kGeo),
    Row(DVR, nullptr, "RecordPostTime", AT(DVR.RecordPostTime), I(15), M(15)).Ini(iDVR, "record_posttime").Geotab(kGeo),
    Row(DVR, nullptr, "RecBitrate", AT(DVR.RecBitrate), kNone, M(0)).Ini(iDVR, "record_bitrate").Geotab(kGeo),
    Row(DVR, nullptr, "RecResolution", AT(DVR.RecResolution), kNone, M(0)).Ini(iDVR, "record_resol").Geotab(kGeo),

    Row(MISC, nullptr, "FMSBaudrate", AT(Miscellaneous.FMSBaudrate), I(1), M(1)).Ini(iMISC, "fms_baudrate"),
    Row(MISC, nullptr, "FMSFormat", AT(Miscellaneous.FMSFormat), I(0), M(0)).Ini(iMISC, "fms_format"),
    Row(MISC, nullptr, "KllineBaudrate", AT(Miscellaneous.KllineBaudrate), I(1), M(1)).Ini(iMISC, "kline_baudrate"),
    Row(MISC, nullptr, "VideoOutFormat", AT(Miscellaneous.VideoOutFormat), I(0), M(0))
        .Ini(iMISC, "video_out_format")
        .Geotab(kGeo),
    Row(MISC, nullptr, "InformationDisplay", AT(Miscellaneous.InformationDisplay), I(0), M(1))
        .Ini(iMISC, "information_display")
        .Geotab(kGeo),
    Row(MISC, nullptr, "MirrorDisplay", AT(Miscellaneous.MirrorDisplay), I(0), M(0))
        .Ini(iMISC, "mirror_display")
        .Geotab(kGeo),
    Row(MISC, nullptr, "Camerablock", AT(Miscellaneous.Camerablock), I(1), M(1))
        .Ini(iMISC, "camera_block_repeat", 1)
        .Geotab(kGeo),
    Row(MISC, nullptr, "Snapshot_option", AT(Miscellaneous.Snapshot_option), I(0), M(0))
        .Ini(iMISC, "snapshot_transmission_option")
        .Geotab(kGeo),
    Row(MISC, nullptr, "Snapshot", AT(Miscellaneous.Snapshot), I(0), M(0))
        .Ini(iMISC, "snapshot_transmission")
        .Geotab(kGeo),
    Row(MISC, nullptr, "Snapshot_distraction", AT(Miscellaneous.Snapshot_distraction), I(0), M(0))
        .Ini(iMISC, "snapshot_transmission_distraction")
        .Geotab(kGeo),
    Row(MISC, nullptr, "Snapshot_notlisted", AT(Miscellaneous.Snapshot_notlisted), I(0), M(0))
        .Ini(iMISC, "snapshot_transmission_notlisted")
        .Geotab(kGeo),
    Row(MISC, nullptr, "Snapshot_phone", AT(Miscellaneous.Snapshot_phone), I(0), M(0))
        .Ini(iMISC, "snapshot_transmission_phone")
        .Geotab(kGeo),
    Row(MISC, nullptr, "Snapshot_smoking", AT(Miscellaneous.Snapshot_smoking), I(0), M(0))
        .Ini(iMISC, "snapshot_transmission_smoking")
        .Geotab(kGeo),
    Row(MISC, nullptr, "Snapshot_yawn", AT(Miscellaneous.Snapshot_yawn), I(0), M(0))
        .Ini(iMISC, "snapshot_transmission_yawn")
        .Geotab(kGeo),
    Row(MISC, nullptr, "Snapshot_absence", AT(Miscellaneous.Snapshot_absence), I(0), M(0))
        .Ini(iMISC, "snapshot_transmission_absence"),
    Row(MISC, nullptr, "Snapshot_gsensor", AT(Miscellaneous.Snapshot_gsensor), I(0), M(0))
        .Ini(iMISC, "snapshot_transmission_gsensor"),
    Row(MISC, nullptr, "Snapshot_cam_block", AT(Miscellaneous.Snapshot_cam_block), I(0), M(0))
        .Ini(iMISC, "snapshot_transmission_cam_block"),
    Row(MISC, nullptr, "Snapshot_seatbelt", AT(Miscellaneous.Snapshot_seatbelt), I(0), M(0))
        .Ini(iMISC, "snapshot_transmission_seatbelt"),
    Row(MISC, nullptr, "speed_limit", AT(Miscellaneous.speed_limit), I(0), M(0)).Ini(iMISC, "speed_limit").Geotab(kGeo),
    Row(MISC, nullptr, "limit_fillout", AT(Miscellaneous.limit_fillout), I(160), M(160))
        .Ini(iMISC, "limit_fillout", 160)
        .Geotab(kGeo),
    Row(MISC, nullptr, "powerOnSoundEn", AT(Miscellaneous.powerOnSoundEn), I(1), M(1)).Ini(iMISC, "powerOnSoundEn", 1),
    Row(MISC, nullptr, "language", AT(Miscellaneous.language), I(0), M(0)).Ini(iMISC, "language"),
    Row(MISC, nullptr, "vclip_osd", AT(Miscellaneous.vclip_osd), I(0), M(1)).Ini(iMISC, "vclip_osd", 1).Geotab(kGeo),
    Row(MISC, nullptr, "vidori_send_time", AT(Miscellaneous.vidori_send_time), I(1), M(1))
        .Ini(iMISC, "vidori_send_time", 1),
    Row(MISC, nullptr, "vidori_uuid", AT(Miscellaneous.vidori_uuid), IS("NONE"), MS("NONE"))
        .IniText(iMISC, "vidori_uuid"),
    Row(MISC, nullptr, "absence_save", AT(Miscellaneous.absence_save), I(0), M(0))
        .Ini(iMISC, "absence_save", 1)
        .Geotab(kGeoSetOnly),
    Row(MISC, nullptr, "absence_alarm", AT(Miscellaneous.absence_alarm), I(0), M(0))
        .Ini(iMISC, "absence_alarm")
        .Geotab(kGeoSetOnly),
    Row(MISC, nullptr, "absence_working_speed", AT(Miscellaneous.absence_working_speed), I(100), M(0))
        .Ini(iMISC, "absence_working_speed"),
    Row(MISC, nullptr, "cam_blk_vibration", AT(Miscellaneous.cam_blk_vibration), kNone, M(0))
        .Ini(iMISC, "cam_blk_vibration")
        .Geotab(kGeo),
    Row(MISC, nullptr, "cam_blk_vibration_on", AT(Miscellaneous.cam_blk_vibration_on), kNone, M(0))
        .Ini(iMISC, "cam_blk_vibration_on")
        .Geotab(kGeo),
    Row(MISC, nullptr, "cam_blk_vibration_off", AT(Miscellaneous.cam_blk_vibration_off), kNone, M(0))
        .Ini(iMISC, "cam_blk_vibration_off")
        .Geotab(kGeo),
    Row(MISC, nullptr, "drow_vibration", AT(Miscellaneous.drow_vibration), kNone, M(0))
        .Ini(iMISC, "absence_vibration")
        .Geotab(kGeo),
    Row(MISC, nullptr, "drow_vibration_on", AT(Miscellaneous.drow_vibration_on), kNone, M(0))
        .Ini(iMISC, "absence_vibration_on")
        .Geotab(kGeo),
    Row(MISC, nullptr, "drow_vibration_off", AT(Miscellaneous.drow_vibration_off), kNone, M(0))
        .Ini(iMISC, "absence_vibration_off")
        .Geotab(kGeo),
    Row(MISC, nullptr, "cam_blk_sound", AT(Miscellaneous.cam_blk_sound), I(1), M(1))
        .Ini(iMISC, "cam_blk_sound")
        .Geotab(kGeo),
    Row(MISC, nullptr, "absence_alarm_sound", AT(Miscellaneous.absence_alarm_sound), I(1), M(1))
        .Ini(iMISC, "absence_sound")
        .Geotab(kGeo),

    Row(ETH, nullptr, "IP", AT(ETH.IP), IS("10.0.0.18"), VssS("10.0.0.18", "192.168.1.5")).IniText(iETH, "ip"),
    Row(ETH, nullptr, "GATEWAY", AT(ETH.GATEWAY), IS("10.0.0.1"), VssS("10.0.0.1", "192.168.1.1"))
        .IniText(iETH, "gateway"),
    Row(ETH, nullptr, "FMSIIP", AT(ETH.FMSIIP), IS("10.0.0.88"), VssS("10.0.0.88", "192.168.1.99"))
        .IniText(iETH, "fmsip"),
    Row(ETH, nullptr, "FMS", AT(ETH.FMS), I(0), Vss(0, 1)).Ini(iETH, "fms"),
    Row(ETH, nullptr, "NETMASK", AT(ETH.NETMASK), IS("255.255.255.0"), MS("255.255.255.0")).IniText(iETH, "netmask"),
    Row(ETH, nullptr, "DHCP", AT(ETH.DHCP), I(0), M(0)).Ini(iETH, "dhcp"),
    Row(ETH, nullptr, "FMSIPORT", AT(ETH.FMSIPORT), I(8888), M(8888)).Ini(iETH, "fmsport"),
    Row(ETH, nullptr, "FTPIP", AT(ETH.FTPIP), IS("10.0.0.88"), MS("10.0.0.88")).IniText(iETH, "ftpip"),
    Row(ETH, nullptr, "FTPID", AT(ETH.FTPID), IS(""), MS("")).IniText(iETH, "ftpid"),
    Row(ETH, nullptr, "FTPPW", AT(ETH.FTPPW), IS(""), MS("")).IniText(iETH, "ftppw"),
    Row(ETH, nullptr, "VODIVO_DATA_URI1", AT(ETH.VODIVO_DATA_URI1), IS(kDataUri1), MS(kDataUri1))
        .IniText(iETH, "data_url1", kDataUri1),
    Row(ETH, nullptr, "VODIVO_DATA_URI2", AT(ETH.VODIVO_DATA_URI2), IS(kDataUri2), MS(kDataUri2))
        .IniText(iETH, "data_url2", kDataUri2),
    Row(ETH, nullptr, "VODIVO_IMG_URI1", AT(ETH.VODIVO_IMG_URI1), IS(kImgUri), MS(kImgUri))
        .IniText(iETH, "img_url1", kImgUri),
    Row(ETH, nullptr, "VODIVO_IMG_URI2", AT(ETH.VODIVO_IMG_URI2), IS(kImgUri), MS(kImgUri))
        .IniText(iETH, "img_url2", kImgUri),
    Row(ETH, nullptr, "NTP_USE", AT(ETH.NTP_USE), I(0), M(0)).Ini(iETH, "ntp_use"),
    Row(ETH, nullptr, "NTP_URL", AT(ETH.NTP_URL), IS(""), MS("")).IniText(iETH, "ntp_url"),

    Row(VS, nullptr, "NIC", AT(VSTREAM.NIC), IS("eth0"), MS("usb0")).IniText(iVS, "nic"),
    Row(VS, nullptr, "PORT", AT(VSTREAM.PORT), I(8080), M(8080)).Ini(iVS, "port"),
    Row(VS, nullptr, "PORTR", AT(VSTREAM.PORTR), I(8554), M(8554)).Ini(iVS, "portr"),
    Row(VS, nullptr, "URI", AT(VSTREAM.URI), IS(kUri), MS(kUri)).IniText(iVS, "uri"),
    Row(VS, nullptr, "URIFPS", AT(VSTREAM.URIFPS), I(30), M(30)).Ini(iVS, "uri_fps"),
    Row(VS, nullptr, "URIRESOLUTION", AT(VSTREAM.URIRESOLUTION), I(1), M(1)).Ini(iVS, "uri_resolution"),
    Row(VS, nullptr, "URI2", AT(VSTREAM.URI2), IS(kUri2), MS(kUri2)).IniText(iVS, "uri2"),
    Row(VS, nullptr, "URI2FPS", AT(VSTREAM.URI2FPS), I(30), M(30)).Ini(iVS, "uri2_fps"),
    Row(VS, nullptr, "URI2RESOLUTION", AT(VSTREAM.URI2RESOLUTION), I(1), M(1)).Ini(iVS, "uri2_resolution"),
    Row(VS, nullptr, "ASSM", AT(VSTREAM.ASSM), IS(""), MS(""), false).IniText(iVS, "assm"),
    Row(VS, nullptr, "MODEL", AT(VSTREAM.MODEL), IS("DSM"), MS("DSM")).IniText(iVS, "model"),
    Row(VS, nullptr, "SCOPE_NM", AT(VSTREAM.SCOPE_NM), IS("NVT"), MS(ONVIF_SCOPE "/name/NVT")).IniText(iVS, "scope_name"),
    Row(VS, nullptr, "SCOPE_PF", AT(VSTREAM.SCOPE_PF), IS("Streaming"), MS(ONVIF_SCOPE "/Profile/Streaming"))
        .IniText(iVS, "scope_profile"),
    Row(VS, nullptr, "SCOPE_LC", AT(VSTREAM.SCOPE_LC), IS("country/korea"), MS(ONVIF_SCOPE "/location/country/korea"))
        .IniText(iVS, "scope_location"),

    Row(ZUNA, nullptr, "enable", AT(ZUNA_LINK.enable), I(0), M(0)).Ini(iZUNA, "enable"),
    Row(ZUNA, nullptr, "evt_snap", AT(ZUNA_LINK.evt_snap), I(0), M(0)).Ini(iZUNA, "evt_snap"),

    Row(TELT, nullptr, "save_seatbelt_evt_info", AT(TELTONIKA_MISCELLANEOUS.save_seatbelt_evt_info), kNone, M(0))
        .Ini(iTELT, "save_seatbelt_evt_info"),
    Row(TELT, nullptr, "save_drowsiness_evt_info", AT(TELTONIKA_MISCELLANEOUS.save_drowsiness_evt_info), kNone, M(0))
        .Ini(iTELT, "save_drowsiness_evt_info"),
    Row(TELT, nullptr, "save_distration_evt_info", AT(TELTONIKA_MISCELLANEOUS.save_distration_evt_info), kNone, M(0))
        .Ini(iTELT, "save_distration_evt_info"),
    Row(TELT, nullptr, "save_notlisted_evt_info", AT(TELTONIKA_MISCELLANEOUS.save_notlisted_evt_info), kNone, M(0))
        .Ini(iTELT, "save_notlisted_evt_info"),
    Row(TELT, nullptr, "save_phone_evt_info", AT(TELTONIKA_MISCELLANEOUS.save_phone_evt_info), kNone, M(0))
        .Ini(iTELT, "save_phone_evt_info"),
    Row(TELT, nullptr, "save_smoke_evt_info", AT(TELTONIKA_MISCELLANEOUS.save_smoke_evt_info), kNone, M(0))
        .Ini(iTELT, "save_smoke_evt_info"),
    Row(TELT, nullptr, "send_config", AT(TELTONIKA_MISCELLANEOUS.send_config), kNone, M(0)),

    Row(REQ, nullptr, "r_format", AT(REQ_OPTION.r_format), I(0), M(0)),

    Row(SD, nullptr, "sd_err", AT(SD_INFO.sd_err), kNone, M(0)),
    Row(SD, nullptr, "sd_cid", AT(SD_INFO.sd_cid), kNone, MS("")),
};

#undef WARNING
#undef SPEED_PAIR

// A null name matches only a null name. So Find(DSM, nullptr, "SoundLevel") reaches the top-level
// DSM row, and a null object never matches rows such as Drowsiness.Enable that have one.
bool Same(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// Unit 0 gives 40. Every other unit, 1 or the third scale in Speed.Type, gives 25.
uint8_t FillOutByUnit(uint8_t unit) { return unit == 0 ? 40 : 25; }

}  // namespace

// begin and end let a default-constructed CalibFields serve as a range over every row, as the
// calib_conf constructor uses it.
const CalibField* CalibFields::begin() { return kFields; }

const CalibField* CalibFields::end() { return kFields + sizeof(kFields) / sizeof(kFields[0]); }

// Linear scan that returns the first row matching all three names, or nullptr when none does.
const CalibField* CalibFields::Find(const char* group, const char* object, const char* key) {
  for (const CalibField& field : kFields) {
    if (Same(field.group, group) && Same(field.object, object) && Same(field.key, key)) return &field;
  }
  return nullptr;
}

// Returns the field widened to int64_t in host byte order. I16 and I32 go through memcpy because
// packing puts them at odd offsets: CAN.Speed.Mid sits at 9 (CAN at 4, Baudrate 4 bytes, Type 1
// byte), where a direct int32_t read would be misaligned. Text rows yield 0; use Text for them.
int64_t CalibFields::Number(const calib_conf& record, const CalibField& field) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&record) + field.offset;
  switch (field.kind) {
    case CalibKind::U8:
    case CalibKind::Bool:
      // A bool byte is returned as stored, which SetNumber keeps at 0 or 1.
      return *p;
    case CalibKind::I16: {
      int16_t value;
      std::memcpy(&value, p, sizeof(value));
      return value;
    }
    case CalibKind::I32: {
      int32_t value;
      std::memcpy(&value, p, sizeof(value));
      return value;
    }
    case CalibKind::Text:
      break;
  }
  return 0;
}

// Stores the value truncated to the field's width; Text rows are left untouched. The casts through
// unsigned keep the low bits modulo 2^n. Example: 40000 into an I16 field becomes -25536, and 300
// into a U8 field becomes 44.
void CalibFields::SetNumber(calib_conf* record, const CalibField& field, int64_t value) {
  uint8_t* p = reinterpret_cast<uint8_t*>(record) + field.offset;
  switch (field.kind) {
    case CalibKind::U8:
      *p = static_cast<uint8_t>(value);
      break;
    case CalibKind::Bool:
      *p = value != 0 ? 1 : 0;
      break;
    case CalibKind::I16: {
      const int16_t narrow = static_cast<int16_t>(static_cast<uint16_t>(value));
      std::memcpy(p, &narrow, sizeof(narrow));
      break;
    }
    case CalibKind::I32: {
      const int32_t narrow = static_cast<int32_t>(static_cast<uint32_t>(value));
      std::memcpy(p, &narrow, sizeof(narrow));
      break;
    }
    case CalibKind::Text:
      break;
  }
}

// strnlen stops at the field's width, so a 32-byte text with no terminating zero still returns
// exactly 32 characters and never reads into the next field.
std::string CalibFields::Text(const calib_conf& record, const CalibField& field) {
  const char* p = reinterpret_cast<const char*>(&record) + field.offset;
  return std::string(p, strnlen(p, field.width));
}

// Passes the field's full width as the destination size; how the text is cut and terminated is up
// to CopyText.
void CalibFields::SetText(calib_conf* record, const CalibField& field, const char* text) {
  CopyText(reinterpret_cast<char*>(record) + field.offset, field.width, text);
}

// Value for a field a load does not supply. Examples: FillOutByUnit with unit 0 gives 40;
// SeatbeltSpeed gives 6 with vss and 10 without; SeatbeltFillOut without vss gives 10 for unit 0
// and 6 otherwise, and with vss it gives 40 or 25 by unit. A text row's value carries its text
// pointer.
CalibValue CalibFields::Missing(const CalibField& field, bool vss, uint8_t unit) {
  switch (field.missingRule) {
    case CalibMissing::Value:
      return field.missing;
    case CalibMissing::ByVss:
      return vss ? field.missingVss : field.missing;
    case CalibMissing::FillOutByUnit:
      return {FillOutByUnit(unit), nullptr};
    case CalibMissing::SeatbeltSpeed:
      return {vss ? 6 : 10, nullptr};
    case CalibMissing::SeatbeltFillOut:
      return {vss ? FillOutByUnit(unit) : (unit == 0 ? 10 : 6), nullptr};
  }
  // Reached only for a rule value outside the enumerators; it falls back to the row's plain
  // missing value.
  return field.missing;
}

// Default for the row's profile INI key, mirroring Missing but with its own rule. Rows built
// without Ini() keep rule Value with number 0 and a null text, so they return that pair.
CalibValue CalibFields::IniDefault(const CalibField& field, bool vss, uint8_t unit) {
  switch (field.ini.rule) {
    case CalibIniDefault::Value:
      return field.ini.value;
    case CalibIniDefault::FillOutByUnit:
      return {FillOutByUnit(unit), nullptr};
    case CalibIniDefault::SeatbeltFillOut:
      return {vss ? FillOutByUnit(unit) : (unit == 0 ? 10 : 6), nullptr};
  }
  // Same fallback as in Missing, for a rule value outside the enumerators.
  return field.ini.value;
}
