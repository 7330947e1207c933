/*
 * One table describes every settings field of calib_conf. Each row holds its group, its optional
 * object and key names, its byte offset and width, its kind, its initial value, its rule for the
 * value used when the field is missing, and whether it is read back. The AT macro takes the
 * offset, width and kind from the struct itself, so the rows follow the layout when members move.
 * CalibFields walks the table through begin/end or Find. It reads and writes a record's bytes
 * through a row's offset and kind. Missing turns a row's rule, plus the vss flag and the unit,
 * into a value.
 */
#include "main/kora/calib_conf_fields.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "main/kora/text_copy.h"

namespace {

// Maps a member's declared type to its CalibKind at compile time. The static_assert is checked for
// every T, so any other type stops the build. A uint16_t or int8_t member is refused, while a char
// array of any length becomes Text.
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

// A field's byte offset in calib_conf, its sizeof and its kind. Offset and width are held in 16
// bits, so calib_conf has to stay within 65535 bytes for the casts in AT to keep them.
struct Place {
  uint16_t offset;
  uint16_t width;
  CalibKind kind;
};

// Works for a nested member path such as AT(CAN.Speed.Mid), giving offsetof, sizeof and kind for
// that path. std::declval lets sizeof and decltype name the member without building a calib_conf.
#define AT(member)                                                                 \
  Place {                                                                          \
    static_cast<uint16_t>(offsetof(calib_conf, member)),                           \
        static_cast<uint16_t>(sizeof(std::declval<calib_conf&>().member)),         \
        KindOf<decltype(std::declval<calib_conf&>().member)>()                      \
  }

// The value a field gets in a freshly initialised record. When has is false, the row has no
// initial value.
struct Initial {
  bool has;
  CalibValue value;
};
constexpr Initial kNone{false, {0, nullptr}};
constexpr Initial I(int64_t number) { return {true, {number, nullptr}}; }
constexpr Initial IS(const char* text) { return {true, {0, text}}; }

// A missing-value rule with its two values: value for the plain case and for ByVss without vss,
// and vss for ByVss with vss.
struct Missing {
  CalibMissing rule;
  CalibValue value;
  CalibValue vss;
};
// M and MS put the same value in both slots, so vss makes no difference for them.
constexpr Missing M(int64_t number) { return {CalibMissing::Value, {number, nullptr}, {number, nullptr}}; }
constexpr Missing MS(const char* text) { return {CalibMissing::Value, {0, text}, {0, text}}; }
// Vss and VssS give the value without vss first and the value with vss second, e.g. Vss(0, 1)
// gives 0 without and 1 with.
constexpr Missing Vss(int64_t without, int64_t with) {
  return {CalibMissing::ByVss, {without, nullptr}, {with, nullptr}};
}
constexpr Missing VssS(const char* without, const char* with) {
  return {CalibMissing::ByVss, {0, without}, {0, with}};
}
// These three rules carry zeros because CalibFields::Missing computes their values from the unit
// and vss.
constexpr Missing kFillOut{CalibMissing::FillOutByUnit, {0, nullptr}, {0, nullptr}};
constexpr Missing kSeatbeltSpeed{CalibMissing::SeatbeltSpeed, {0, nullptr}, {0, nullptr}};
constexpr Missing kSeatbeltFillOut{CalibMissing::SeatbeltFillOut, {0, nullptr}, {0, nullptr}};

// Packs the pieces into a CalibField in member order. readBack defaults to true, and in this table
// only the ASSM row passes false.
constexpr CalibField Row(const char* group, const char* object, const char* key, Place place, Initial initial,
                         Missing missing, bool readBack = true) {
  return {group,        object,          key,           place.offset, place.width, place.kind, initial.has,
          initial.value, missing.rule, missing.value, missing.vss, readBack};
}

// Default stream names. They carry the password key that MaskUriPassword masks wherever a name is
// shown.
constexpr char kUri[] = "user=admin_password=qZmrtek3_channel=1_stream=0.sdp?real_stream";
constexpr char kUri2[] = "user=admin_password=qZmrtek3_channel=1_stream=1.sdp?real_stream";
constexpr char kDataUri1[] = "http://192.0.2.10:10080/safety/drowsy";
constexpr char kDataUri2[] = "http://192.0.2.10:10080/safety/yawn";
constexpr char kImgUri[] = "http://192.0.2.10:8088/Safety/imgFileSystem";
// Joined by literal concatenation with each scope's path in the missing values. The initial values
// hold only the short tail, e.g. SCOPE_NM starts as "NVT" but is missing as the prefix plus
// "/name/NVT".
#define ONVIF_SCOPE "onvif://www.onvif.org"

// Group names that the rows point at. Find compares by text, not by pointer, so a caller's own
// copy of a name matches.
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

// The six warnings other than the seat belt share their values.
#define WARNING(name)                                                                    \
  Row(DSM, #name, "Enable", AT(DSM.name.Enable), I(1), M(1)),                             \
      Row(DSM, #name, "Vibration", AT(DSM.name.Vibration), I(1), M(1)),                   \
      Row(DSM, #name, "WarningSound", AT(DSM.name.WarningSound), I(1), M(1)),             \
      Row(DSM, #name, "Sensitivity", AT(DSM.name.Sensitivity), I(2), M(2))

// A working-speed code and its fill-out speed.
#define SPEED_PAIR(speed, fillout) \
  Row(DSM, nullptr, #speed, AT(DSM.speed), I(5), M(6)), Row(DSM, nullptr, #fillout, AT(DSM.fillout), I(40), kFillOut)

// Table order is the order begin/end visits the rows. Find takes the first match, so a repeated
// group/object/key would hide the later row. WARNING expands to four rows and SPEED_PAIR to two,
// the second using the unit-based fill-out rule. A row's initial and missing values may differ,
// e.g. HWSwitchLock starts at 1 but is 0 when missing, and VSTREAM NIC starts as "eth0" but is
// "usb0" when missing.
const CalibField kFields[] = {
    Row(G, nullptr, "MAGIC", AT(MAGIC), I(0), M(0)),

    Row(CAN, nullptr, "Baudrate", AT(CAN.Baudrate), I(500000), M(500000)),
    Row(CAN, "Speed", "Type", AT(CAN.Speed.Type), I(10), M(10)),
    Row(CAN, "Speed", "Mid", AT(CAN.Speed.Mid), I(790), M(790)),
    Row(CAN, "Speed", "Mpos", AT(CAN.Speed.Mpos), I(6), M(6)),
    Row(CAN, "Speed", "Lid", AT(CAN.Speed.Lid), I(790), M(790)),
    Row(CAN, "Speed", "Lpos", AT(CAN.Speed.Lpos), I(8), M(8)),
    Row(CAN, "Speed", "Factor", AT(CAN.Speed.Factor), I(5000), M(5000)),
    Row(CAN, "Speed", "Base", AT(CAN.Speed.Base), I(0), M(0)),
    Row(CAN, "Left", "Type", AT(CAN.Left.Type), I(10), M(10)),
    Row(CAN, "Left", "Id", AT(CAN.Left.Id), I(1680), M(1680)),
    Row(CAN, "Left", "Pos", AT(CAN.Left.Pos), I(3), M(3)),
    Row(CAN, "Left", "PosBit", AT(CAN.Left.PosBit), I(0), M(0)),
    Row(CAN, "Left", "Active", AT(CAN.Left.Active), I(1), M(1)),
    Row(CAN, "Left", "Delay", AT(CAN.Left.Delay), I(60), M(60)),
    Row(CAN, "Right", "Type", AT(CAN.Right.Type), I(10), M(10)),
    Row(CAN, "Right", "Id", AT(CAN.Right.Id), I(1680), M(1680)),
    Row(CAN, "Right", "Pos", AT(CAN.Right.Pos), I(3), M(3)),
    Row(CAN, "Right", "PosBit", AT(CAN.Right.PosBit), I(0), M(0)),
    Row(CAN, "Right", "Active", AT(CAN.Right.Active), I(1), M(1)),
    Row(CAN, "Right", "Delay", AT(CAN.Right.Delay), I(60), M(60)),
    Row(CAN, "Brake", "Type", AT(CAN.Brake.Type), kNone, M(10)),
    Row(CAN, "Brake", "Id", AT(CAN.Brake.Id), kNone, M(0)),
    Row(CAN, "Brake", "Pos", AT(CAN.Brake.Pos), kNone, M(0)),
    Row(CAN, "Brake", "PosBit", AT(CAN.Brake.PosBit), kNone, M(0)),
    Row(CAN, "Brake", "Active", AT(CAN.Brake.Active), kNone, M(0)),
    Row(CAN, "Brake", "Delay", AT(CAN.Brake.Delay), kNone, M(60)),
    Row(CAN, "RPM", "Type", AT(CAN.RPM.Type), kNone, M(10)),
    Row(CAN, "RPM", "Mid", AT(CAN.RPM.Mid), kNone, M(0)),
    Row(CAN, "RPM", "Mpos", AT(CAN.RPM.Mpos), kNone, M(0)),
    Row(CAN, "RPM", "Lid", AT(CAN.RPM.Lid), kNone, M(0)),
    Row(CAN, "RPM", "Lpos", AT(CAN.RPM.Lpos), kNone, M(0)),
    Row(CAN, "RPM", "Factor", AT(CAN.RPM.Factor), kNone, M(5000)),
    Row(CAN, "RPM", "Base", AT(CAN.RPM.Base), kNone, M(0)),
    Row(CAN, "SeatBelt", "Type", AT(CAN.SeatBelt.Type), kNone, M(10)),
    Row(CAN, "SeatBelt", "Id", AT(CAN.SeatBelt.Id), I(0), M(0)),
    Row(CAN, "SeatBelt", "Pos", AT(CAN.SeatBelt.Pos), I(0), M(0)),
    Row(CAN, "SeatBelt", "PosBit", AT(CAN.SeatBelt.PosBit), I(0), M(0)),
    Row(CAN, "SeatBelt", "Active", AT(CAN.SeatBelt.Active), I(0), M(0)),
    Row(CAN, "SeatBelt", "Delay", AT(CAN.SeatBelt.Delay), I(0), M(60)),
    Row(CAN, "CANTx", "can_tx_en", AT(CAN.can_tx_en), kNone, M(0)),
    Row(CAN, "CANTx", "can_tx_id1", AT(CAN.can_tx_id1), kNone, M(0)),
    Row(CAN, "CANTx", "can_tx_id2", AT(CAN.can_tx_id2), kNone, M(0)),

    Row(SPEED, nullptr, "Type", AT(Speed.Type), I(0), M(0)),
    Row(SPEED, nullptr, "Signal", AT(Speed.Signal), I(1), M(1)),

    Row(DSM, nullptr, "HWSwitchLock", AT(DSM.HWSwitchLock), I(1), M(0)),
    Row(DSM, nullptr, "SoundLevel", AT(DSM.SoundLevel), I(4), M(4)),
    Row(DSM, nullptr, "Noface_enable", AT(DSM.Noface_enable), kNone, M(0)),
    Row(DSM, nullptr, "TestMode", AT(DSM.TestMode), I(0), M(0)),
    Row(DSM, nullptr, "CalibrationRange", AT(DSM.CalibrationRange), I(0), M(0)),
    Row(DSM, nullptr, "TimeoutFeature", AT(DSM.TimeoutFeature), I(0), M(0)),
    Row(DSM, nullptr, "WorkingSpeedType", AT(DSM.WorkingSpeedType), I(0), M(0)),
    SPEED_PAIR(WorkingSpeed, FillOut),
    SPEED_PAIR(WorkingSpeedDrow, FillOutDrow),
    SPEED_PAIR(WorkingSpeedDist, FillOutDist),
    SPEED_PAIR(WorkingSpeedYawn, FillOutYawn),
    SPEED_PAIR(WorkingSpeedPhone, FillOutPhone),
    SPEED_PAIR(WorkingSpeedSmoke, FillOutSmoke),
    SPEED_PAIR(WorkingSpeedHeaddown, FillOutHeaddown),
    Row(DSM, nullptr, "WorkingSpeedSeatbelt", AT(DSM.WorkingSpeedSeatbelt), I(5), kSeatbeltSpeed),
    Row(DSM, nullptr, "FillOutSeatbelt", AT(DSM.FillOutSeatbelt), I(40), kSeatbeltFillOut),
    Row(DSM, nullptr, "drow_vibration_on", AT(DSM.drow_vibration_on), kNone, M(0)),
    Row(DSM, nullptr, "drow_vibration_off", AT(DSM.drow_vibration_off), kNone, M(0)),
    Row(DSM, nullptr, "dist_vibration_on", AT(DSM.dist_vibration_on), kNone, M(0)),
    Row(DSM, nullptr, "dist_vibration_off", AT(DSM.dist_vibration_off), kNone, M(0)),
    Row(DSM, nullptr, "yawn_vibration_on", AT(DSM.yawn_vibration_on), kNone, M(0)),
    Row(DSM, nullptr, "yawn_vibration_off", AT(DSM.yawn_vibration_off), kNone, M(0)),
    Row(DSM, nullptr, "phone_vibration_on", AT(DSM.phone_vibration_on), kNone, M(0)),
    Row(DSM, nullptr, "phone_vibration_off", AT(DSM.phone_vibration_off), kNone, M(0)),
    Row(DSM, nullptr, "smoke_vibration_on", AT(DSM.smoke_vibration_on), kNone, M(0)),
    Row(DSM, nullptr, "smoke_vibration_off", AT(DSM.smoke_vibration_off), kNone, M(0)),
    Row(DSM, nullptr, "seatbelt_vibration_on", AT(DSM.seatbelt_vibration_on), kNone, M(0)),
    Row(DSM, nullptr, "seatbelt_vibration_off", AT(DSM.seatbelt_vibration_off), kNone, M(0)),
    WARNING(Drowsiness),
    WARNING(Distraction),
    WARNING(Phone),
    WARNING(Smoking),
    WARNING(Headdown),
    WARNING(Yawning),
    Row(DSM, "Seatbelt", "Enable", AT(DSM.Seatbelt.Enable), I(1), M(0)),
    Row(DSM, "Seatbelt", "Vibration", AT(DSM.Seatbelt.Vibration), I(0), M(0)),
    Row(DSM, "Seatbelt", "WarningSound", AT(DSM.Seatbelt.WarningSound), I(1), M(0)),
    Row(DSM, "Seatbelt", "DriverPos", AT(DSM.Seatbelt.DriverPos), I(1), M(1)),

    Row(DVR, nullptr, "Timezone", AT(Timezone), IS("Asia/Seoul"), MS("Asia/Seoul")),
    Row(DVR, nullptr, "DrivingLog", AT(DVR.DrivingLog), I(1), M(1)),
    Row(DVR, nullptr, "VoiceRecording", AT(DVR.VoiceRecording), I(1), M(1)),
    Row(DVR, nullptr, "GSensorSensitivity", AT(DVR.GSensorSensitivity), I(3), M(3)),
    Row(DVR, nullptr, "RecordRatio", AT(DVR.RecordRatio), I(3), M(3)),
    Row(DVR, nullptr, "Osd", AT(DVR.Osd), I(0), M(0)),
    Row(DVR, nullptr, "RecordPreTime", AT(DVR.RecordPreTime), I(15), M(15)),
    Row(DVR, nullptr, "RecordPostTime", AT(DVR.RecordPostTime), I(15), M(15)),
    Row(DVR, nullptr, "RecBitrate", AT(DVR.RecBitrate), kNone, M(0)),
    Row(DVR, nullptr, "RecResolution", AT(DVR.RecResolution), kNone, M(0)),

    Row(MISC, nullptr, "FMSBaudrate", AT(Miscellaneous.FMSBaudrate), I(1), M(1)),
    Row(MISC, nullptr, "FMSFormat", AT(Miscellaneous.FMSFormat), I(0), M(0)),
    Row(MISC, nullptr, "KllineBaudrate", AT(Miscellaneous.KllineBaudrate), I(1), M(1)),
    Row(MISC, nullptr, "VideoOutFormat", AT(Miscellaneous.VideoOutFormat), I(0), M(0)),
    Row(MISC, nullptr, "InformationDisplay", AT(Miscellaneous.InformationDisplay), I(0), M(1)),
    Row(MISC, nullptr, "MirrorDisplay", AT(Miscellaneous.MirrorDisplay), I(0), M(0)),
    Row(MISC, nullptr, "Camerablock", AT(Miscellaneous.Camerablock), I(1), M(1)),
    Row(MISC, nullptr, "Snapshot_option", AT(Miscellaneous.Snapshot_option), I(0), M(0)),
    Row(MISC, nullptr, "Snapshot", AT(Miscellaneous.Snapshot), I(0), M(0)),
    Row(MISC, nullptr, "Snapshot_distraction", AT(Miscellaneous.Snapshot_distraction), I(0), M(0)),
    Row(MISC, nullptr, "Snapshot_notlisted", AT(Miscellaneous.Snapshot_notlisted), I(0), M(0)),
    Row(MISC, nullptr, "Snapshot_phone", AT(Miscellaneous.Snapshot_phone), I(0), M(0)),
    Row(MISC, nullptr, "Snapshot_smoking", AT(Miscellaneous.Snapshot_smoking), I(0), M(0)),
    Row(MISC, nullptr, "Snapshot_yawn", AT(Miscellaneous.Snapshot_yawn), I(0), M(0)),
    Row(MISC, nullptr, "Snapshot_absence", AT(Miscellaneous.Snapshot_absence), I(0), M(0)),
    Row(MISC, nullptr, "Snapshot_gsensor", AT(Miscellaneous.Snapshot_gsensor), I(0), M(0)),
    Row(MISC, nullptr, "Snapshot_cam_block", AT(Miscellaneous.Snapshot_cam_block), I(0), M(0)),
    Row(MISC, nullptr, "Snapshot_seatbelt", AT(Miscellaneous.Snapshot_seatbelt), I(0), M(0)),
    Row(MISC, nullptr, "speed_limit", AT(Miscellaneous.speed_limit), I(0), M(0)),
    Row(MISC, nullptr, "limit_fillout", AT(Miscellaneous.limit_fillout), I(160), M(160)),
    Row(MISC, nullptr, "powerOnSoundEn", AT(Miscellaneous.powerOnSoundEn), I(1), M(1)),
    Row(MISC, nullptr, "language", AT(Miscellaneous.language), I(0), M(0)),
    Row(MISC, nullptr, "vclip_osd", AT(Miscellaneous.vclip_osd), I(0), M(1)),
    Row(MISC, nullptr, "vidori_send_time", AT(Miscellaneous.vidori_send_time), I(1), M(1)),
    Row(MISC, nullptr, "vidori_uuid", AT(Miscellaneous.vidori_uuid), IS("NONE"), MS("NONE")),
    Row(MISC, nullptr, "absence_save", AT(Miscellaneous.absence_save), I(0), M(0)),
    Row(MISC, nullptr, "absence_alarm", AT(Miscellaneous.absence_alarm), I(0), M(0)),
    Row(MISC, nullptr, "absence_working_speed", AT(Miscellaneous.absence_working_speed), I(100), M(0)),
    Row(MISC, nullptr, "cam_blk_vibration", AT(Miscellaneous.cam_blk_vibration), kNone, M(0)),
    Row(MISC, nullptr, "cam_blk_vibration_on", AT(Miscellaneous.cam_blk_vibration_on), kNone, M(0)),
    Row(MISC, nullptr, "cam_blk_vibration_off", AT(Miscellaneous.cam_blk_vibration_off), kNone, M(0)),
    Row(MISC, nullptr, "drow_vibration", AT(Miscellaneous.drow_vibration), kNone, M(0)),
    Row(MISC, nullptr, "drow_vibration_on", AT(Miscellaneous.drow_vibration_on), kNone, M(0)),
    Row(MISC, nullptr, "drow_vibration_off", AT(Miscellaneous.drow_vibration_off), kNone, M(0)),
    Row(MISC, nullptr, "cam_blk_sound", AT(Miscellaneous.cam_blk_sound), kNone, M(1)),
    Row(MISC, nullptr, "absence_alarm_sound", AT(Miscellaneous.absence_alarm_sound), kNone, M(1)),

    Row(ETH, nullptr, "IP", AT(ETH.IP), IS("10.0.0.18"), VssS("10.0.0.18", "192.168.1.5")),
    Row(ETH, nullptr, "GATEWAY", AT(ETH.GATEWAY), IS("10.0.0.1"), VssS("10.0.0.1", "192.168.1.1")),
    Row(ETH, nullptr, "FMSIIP", AT(ETH.FMSIIP), IS("10.0.0.88"), VssS("10.0.0.88", "192.168.1.99")),
    Row(ETH, nullptr, "FMS", AT(ETH.FMS), I(0), Vss(0, 1)),
    Row(ETH, nullptr, "NETMASK", AT(ETH.NETMASK), IS("255.255.255.0"), MS("255.255.255.0")),
    Row(ETH, nullptr, "DHCP", AT(ETH.DHCP), I(0), M(0)),
    Row(ETH, nullptr, "FMSIPORT", AT(ETH.FMSIPORT), I(8888), M(8888)),
    Row(ETH, nullptr, "FTPIP", AT(ETH.FTPIP), IS("10.0.0.88"), MS("10.0.0.88")),
    Row(ETH, nullptr, "FTPID", AT(ETH.FTPID), IS(""), MS("")),
    Row(ETH, nullptr, "FTPPW", AT(ETH.FTPPW), IS(""), MS("")),
    Row(ETH, nullptr, "VODIVO_DATA_URI1", AT(ETH.VODIVO_DATA_URI1), IS(kDataUri1), MS(kDataUri1)),
    Row(ETH, nullptr, "VODIVO_DATA_URI2", AT(ETH.VODIVO_DATA_URI2), IS(kDataUri2), MS(kDataUri2)),
    Row(ETH, nullptr, "VODIVO_IMG_URI1", AT(ETH.VODIVO_IMG_URI1), IS(kImgUri), MS(kImgUri)),
    Row(ETH, nullptr, "VODIVO_IMG_URI2", AT(ETH.VODIVO_IMG_URI2), IS(kImgUri), MS(kImgUri)),
    Row(ETH, nullptr, "NTP_USE", AT(ETH.NTP_USE), I(0), M(0)),
    Row(ETH, nullptr, "NTP_URL", AT(ETH.NTP_URL), IS(""), MS("")),

    Row(VS, nullptr, "NIC", AT(VSTREAM.NIC), IS("eth0"), MS("usb0")),
    Row(VS, nullptr, "PORT", AT(VSTREAM.PORT), I(8080), M(8080)),
    Row(VS, nullptr, "PORTR", AT(VSTREAM.PORTR), I(8554), M(8554)),
    Row(VS, nullptr, "URI", AT(VSTREAM.URI), IS(kUri), MS(kUri)),
    Row(VS, nullptr, "URIFPS", AT(VSTREAM.URIFPS), I(30), M(30)),
    Row(VS, nullptr, "URIRESOLUTION", AT(VSTREAM.URIRESOLUTION), I(1), M(1)),
    Row(VS, nullptr, "URI2", AT(VSTREAM.URI2), IS(kUri2), MS(kUri2)),
    Row(VS, nullptr, "URI2FPS", AT(VSTREAM.URI2FPS), I(30), M(30)),
    Row(VS, nullptr, "URI2RESOLUTION", AT(VSTREAM.URI2RESOLUTION), I(1), M(1)),
    Row(VS, nullptr, "ASSM", AT(VSTREAM.ASSM), IS(""), MS(""), false),
    Row(VS, nullptr, "MODEL", AT(VSTREAM.MODEL), IS("DSM"), MS("DSM")),
    Row(VS, nullptr, "SCOPE_NM", AT(VSTREAM.SCOPE_NM), IS("NVT"), MS(ONVIF_SCOPE "/name/NVT")),
    Row(VS, nullptr, "SCOPE_PF", AT(VSTREAM.SCOPE_PF), IS("Streaming"), MS(ONVIF_SCOPE "/Profile/Streaming")),
    Row(VS, nullptr, "SCOPE_LC", AT(VSTREAM.SCOPE_LC), IS("country/korea"), MS(ONVIF_SCOPE "/location/country/korea")),

    Row(ZUNA, nullptr, "enable", AT(ZUNA_LINK.enable), I(0), M(0)),
    Row(ZUNA, nullptr, "evt_snap", AT(ZUNA_LINK.evt_snap), I(0), M(0)),

    Row(TELT, nullptr, "save_seatbelt_evt_info", AT(TELTONIKA_MISCELLANEOUS.save_seatbelt_evt_info), kNone, M(0)),
    Row(TELT, nullptr, "save_drowsiness_evt_info", AT(TELTONIKA_MISCELLANEOUS.save_drowsiness_evt_info), kNone, M(0)),
    Row(TELT, nullptr, "save_distration_evt_info", AT(TELTONIKA_MISCELLANEOUS.save_distration_evt_info), kNone, M(0)),
    Row(TELT, nullptr, "save_notlisted_evt_info", AT(TELTONIKA_MISCELLANEOUS.save_notlisted_evt_info), kNone, M(0)),
    Row(TELT, nullptr, "save_phone_evt_info", AT(TELTONIKA_MISCELLANEOUS.save_phone_evt_info), kNone, M(0)),
    Row(TELT, nullptr, "save_smoke_evt_info", AT(TELTONIKA_MISCELLANEOUS.save_smoke_evt_info), kNone, M(0)),
    Row(TELT, nullptr, "send_config", AT(TELTONIKA_MISCELLANEOUS.send_config), kNone, M(0)),

    Row(REQ, nullptr, "r_format", AT(REQ_OPTION.r_format), I(0), M(0)),

    Row(SD, nullptr, "sd_err", AT(SD_INFO.sd_err), kNone, M(0)),
    Row(SD, nullptr, "sd_cid", AT(SD_INFO.sd_cid), kNone, MS("")),
};

// Two nulls are equal, and a null never matches a text. So Find with a null object matches only
// rows that have no object.
bool Same(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// Unit 0 gives 40 and every other unit gives 25.
uint8_t FillOutByUnit(uint8_t unit) { return unit == 0 ? 40 : 25; }

}  // namespace

const CalibField* CalibFields::begin() { return kFields; }

// The element count comes from sizeof, so rows added to kFields are counted without further
// change.
const CalibField* CalibFields::end() { return kFields + sizeof(kFields) / sizeof(kFields[0]); }

// A linear scan in table order that returns the first full match, or nullptr. For example, ("CAN",
// "Speed", "Mid") finds the row for CAN.Speed.Mid, while ("CAN", nullptr, "Mid") finds nothing.
const CalibField* CalibFields::Find(const char* group, const char* object, const char* key) {
  for (const CalibField& field : kFields) {
    if (Same(field.group, group) && Same(field.object, object) && Same(field.key, key)) return &field;
  }
  return nullptr;
}

// Reads the field at the row's offset. memcpy reads the wider kinds without assuming alignment, in
// host byte order, and I16 and I32 are sign-extended. Bool is read as the raw byte, so a stored 2
// reads as 2. A Text row reads as 0.
int64_t CalibFields::Number(const calib_conf& record, const CalibField& field) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&record) + field.offset;
  switch (field.kind) {
    case CalibKind::U8:
    case CalibKind::Bool:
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

// Keeps only the low bits that fit the width by going through the unsigned type. For example,
// 70000 into an I16 stores 70000 - 65536 = 4464, and 300 into a U8 stores 44. Bool stores 1 for
// any nonzero value. A Text row is left untouched.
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

// Reads at most width bytes, stopping at the first NUL. A field that fills its width with no
// terminator still yields width characters.
std::string CalibFields::Text(const calib_conf& record, const CalibField& field) {
  const char* p = reinterpret_cast<const char*>(&record) + field.offset;
  return std::string(p, strnlen(p, field.width));
}

// Copies at most width - 1 characters and always terminates, and a null text is written as empty.
// A 20-character text in a 16-byte field keeps its first 15 characters.
void CalibFields::SetText(calib_conf* record, const CalibField& field, const char* text) {
  CopyText(reinterpret_cast<char*>(record) + field.offset, field.width, text);
}

// Picks the value by the row's rule. SeatbeltSpeed gives 6 with vss and 10 without.
// SeatbeltFillOut with vss follows the unit (unit 1 gives 25); without vss it gives 10 for unit 0
// and 6 otherwise. Text values point at the table's static literals.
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
  // Reached only for a rule value outside the enumerators, and then returns the plain missing
  // value.
  return field.missing;
}
