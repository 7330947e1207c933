// The device's persistent settings record. It is byte-packed (fields follow
// each other without gaps, so 32-bit fields lie at odd positions) and its
// layout is fixed: code copies blocks of it by position. On flash it is kept
// as a JSON text (ConfigManager::MakeJson / ParseJson); the one live copy
// lives inside ConfigManager and is reached through GetCalibConf().
//
// Blocks are named after the groups of the JSON text; fields after its keys.
#ifndef MAIN_KORA_CALIB_CONF_H_
#define MAIN_KORA_CALIB_CONF_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#pragma pack(push, 1)

// A CAN value carried in two bytes of (possibly) two frames.
struct CanValueSignal {
  uint8_t Type;  // 10 (above 9 for the speed): the signal comes from CAN
  int32_t Mid;   // frame of the most significant byte
  uint8_t Mpos;  // its byte position
  int32_t Lid;   // frame of the least significant byte
  uint8_t Lpos;  // its byte position
  int32_t Factor;
  int32_t Base;
  uint8_t reserved[24];
};

// A CAN on/off signal: one bit of one frame.
struct CanBitSignal {
  uint8_t Type;
  int32_t Id;      // frame identifier
  uint8_t Pos;     // byte position
  uint8_t PosBit;  // bit in that byte
  bool Active;     // the bit value that means on
  int32_t Delay;
  uint8_t reserved[20];
};

// The vehicle signal map.
struct _CAN_DATA {
  int32_t Baudrate;  // bit/s
  CanValueSignal Speed;
  CanBitSignal Left;
  CanBitSignal Right;
  CanBitSignal Brake;
  CanValueSignal RPM;
  CanBitSignal SeatBelt;
  bool can_tx_en;
  int32_t can_tx_id1;
  int32_t can_tx_id2;
};

struct CalibMiscellaneous {
  uint8_t FMSBaudrate;
  uint8_t FMSFormat;  // which fleet back-end runs
  uint8_t VideoOutFormat;
  bool InformationDisplay;
  bool MirrorDisplay;
  uint8_t KllineBaudrate;
  uint8_t Camerablock;
  uint8_t Snapshot_option;
  bool Snapshot;
  bool Snapshot_distraction;
  bool Snapshot_notlisted;
  bool Snapshot_phone;
  bool Snapshot_smoking;
  bool Snapshot_yawn;
  bool Snapshot_absence;
  bool Snapshot_gsensor;
  bool Snapshot_cam_block;
  bool Snapshot_seatbelt;
  uint8_t speed_limit;
  uint8_t limit_fillout;
  bool powerOnSoundEn;
  bool vclip_osd;
  uint8_t vidori_send_time;
  char vidori_uuid[32];
  bool absence_save;  // the absence settings have been taken over
  uint8_t absence_alarm;
  int32_t absence_working_speed;
  uint8_t cam_blk_vibration;
  int32_t cam_blk_vibration_on;
  int32_t cam_blk_vibration_off;
  uint8_t drow_vibration;
  int32_t drow_vibration_on;
  int32_t drow_vibration_off;
  uint8_t cam_blk_sound;
  uint8_t absence_alarm_sound;
  uint8_t language;  // MISCELLANEOUS::LANGUAGE
};

struct CalibSpeed {
  uint8_t Type;  // unit: 0 km/h, 1 mph, other values a third scale
  uint8_t Signal;
};

struct CalibDvr {
  bool VoiceRecording;
  uint8_t GSensorSensitivity;
  bool DrivingLog;
  uint8_t RecordRatio;
  bool Osd;
  uint8_t RecordPreTime;
  uint8_t RecordPostTime;
  uint8_t RecBitrate;
  uint8_t RecResolution;
};

// One warning's switches (the JSON text lists them in another order).
struct CalibWarning {
  uint8_t Enable;
  uint8_t WarningSound;
  uint8_t Vibration;
  uint8_t Sensitivity;
};

struct CalibSeatbeltWarning {
  uint8_t Enable;
  uint8_t WarningSound;
  uint8_t Vibration;
  uint8_t DriverPos;
};

struct CalibDsm {
  bool HWSwitchLock;
  CalibWarning Drowsiness;
  CalibWarning Distraction;
  CalibWarning Phone;
  CalibWarning Smoking;
  CalibWarning Headdown;
  CalibWarning Yawning;
  CalibSeatbeltWarning Seatbelt;
  uint8_t Noface_enable;
  uint8_t SoundLevel;
  // Working speeds are codes (ConfigManager::CalcWorkingSpeed), fill-outs
  // the speeds of code 8.
  uint8_t WorkingSpeed;
  uint8_t FillOut;
  uint8_t WorkingSpeedDrow;
  uint8_t FillOutDrow;
  uint8_t WorkingSpeedDist;
  uint8_t FillOutDist;
  uint8_t WorkingSpeedYawn;
  uint8_t FillOutYawn;
  uint8_t WorkingSpeedPhone;
  uint8_t FillOutPhone;
  uint8_t WorkingSpeedSmoke;
  uint8_t FillOutSmoke;
  uint8_t WorkingSpeedHeaddown;
  uint8_t FillOutHeaddown;
  uint8_t WorkingSpeedSeatbelt;
  uint8_t FillOutSeatbelt;
  uint8_t WorkingSpeedType;  // 0 one working speed, else one per warning
  bool TestMode;
  bool TimeoutFeature;
  int32_t CalibrationRange;
  int32_t drow_vibration_on;
  int32_t drow_vibration_off;
  int32_t dist_vibration_on;
  int32_t dist_vibration_off;
  int32_t yawn_vibration_on;
  int32_t yawn_vibration_off;
  int32_t phone_vibration_on;
  int32_t phone_vibration_off;
  int32_t smoke_vibration_on;
  int32_t smoke_vibration_off;
  int32_t seatbelt_vibration_on;
  int32_t seatbelt_vibration_off;
};

struct CalibEth {
  char IP[32];
  char NETMASK[32];
  char GATEWAY[32];
  bool DHCP;
  bool FMS;
  char FMSIIP[32];
  int32_t FMSIPORT;
  char FTPIP[32];
  char FTPID[32];
  char FTPPW[32];
  char VODIVO_DATA_URI1[64];
  char VODIVO_DATA_URI2[64];
  char VODIVO_IMG_URI1[64];
  char VODIVO_IMG_URI2[64];
  uint8_t NTP_USE;
  char NTP_URL[128];
};

struct CalibVstream {
  char NIC[32];
  int32_t PORT;   // ONVIF service
  int32_t PORTR;  // RTSP
  char URI[128];
  int32_t URIFPS;
  int32_t URIRESOLUTION;
  char URI2[128];
  int32_t URI2FPS;
  int32_t URI2RESOLUTION;
  char ASSM[32];
  char MODEL[32];
  char SCOPE_NM[64];
  char SCOPE_PF[64];
  char SCOPE_LC[128];
};

struct CalibZunaLink {
  bool enable;
  int16_t evt_snap;
};

struct CalibTeltonika {
  bool save_seatbelt_evt_info;
  bool save_drowsiness_evt_info;
  bool save_distration_evt_info;
  bool save_notlisted_evt_info;
  bool save_phone_evt_info;
  bool save_smoke_evt_info;
  bool send_config;
};

struct CalibReqOption {
  bool r_format;  // format the SD card at the next start
};

struct CalibSdInfo {
  uint8_t sd_err;
  char sd_cid[32];
};

struct calib_conf {
  // Zero-fills the record, then sets the defaults.
  calib_conf();

  int32_t MAGIC;  // kConfiguredBits all set: saved since the last factory reset
  _CAN_DATA CAN;
  CalibMiscellaneous Miscellaneous;
  CalibSpeed Speed;
  char Timezone[32];  // below /usr/share/zoneinfo
  uint8_t dvr_reserved[8];
  CalibDvr DVR;
  CalibDsm DSM;
  CalibEth ETH;
  CalibVstream VSTREAM;
  CalibZunaLink ZUNA_LINK;
  CalibTeltonika TELTONIKA_MISCELLANEOUS;
  CalibReqOption REQ_OPTION;
  uint8_t req_reserved[7];
  CalibSdInfo SD_INFO;

  static constexpr int32_t kConfiguredBits = 0xF00050;
};

#pragma pack(pop)

static_assert(sizeof(bool) == 1, "bool fields are one byte");
static_assert(sizeof(CanValueSignal) == 43, "CanValueSignal layout");
static_assert(sizeof(CanBitSignal) == 32, "CanBitSignal layout");
static_assert(sizeof(_CAN_DATA) == 227, "_CAN_DATA layout");
static_assert(sizeof(calib_conf) == 1764, "calib_conf layout");
static_assert(offsetof(calib_conf, CAN) == 4, "calib_conf layout");
static_assert(offsetof(calib_conf, Miscellaneous) == 231, "calib_conf layout");
static_assert(offsetof(calib_conf, Speed) == 313, "calib_conf layout");
static_assert(offsetof(calib_conf, Timezone) == 315, "calib_conf layout");
static_assert(offsetof(calib_conf, DVR) == 355, "calib_conf layout");
static_assert(offsetof(calib_conf, DSM) == 364, "calib_conf layout");
static_assert(offsetof(calib_conf, ETH) == 466, "calib_conf layout");
static_assert(offsetof(calib_conf, VSTREAM) == 1081, "calib_conf layout");
static_assert(offsetof(calib_conf, ZUNA_LINK) == 1713, "calib_conf layout");
static_assert(offsetof(calib_conf, REQ_OPTION) == 1723, "calib_conf layout");
static_assert(offsetof(calib_conf, REQ_OPTION.r_format) == 1723, "calib_conf layout");
static_assert(offsetof(calib_conf, SD_INFO.sd_cid) == 1732, "calib_conf layout");
static_assert(std::is_trivially_copyable<calib_conf>::value, "calib_conf is copied byte-wise");

#endif  // MAIN_KORA_CALIB_CONF_H_
