/*
 * Prints the settings record to the console in two blocks: a grid of numbers three to a row, then
 * one line per network setting, where text is shown with secrets masked. Each item either names a
 * row of the field table, looked up by group, nested object and key on every print, or one of
 * seven values the caller computes and passes in Derived. Print holds stdout's stream lock for the
 * whole dump.
 */
#include "main/kora/config/config_dump.h"

#include <cstddef>
#include <cstdio>

#include "main/kora/config/calib_conf_fields.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/uri_password.h"

namespace {

// ANSI escape sequences: each label is printed in cyan, and the colour is reset before its value.
constexpr char kCyan[] = "\x1b[0;36m";
constexpr char kReset[] = "\x1b[0m";
// Printed in place of a whole secret that is not empty.
constexpr char kMask[] = "****";

// Field reads the record through the field table; every other source is taken from the caller's
// Derived by DerivedValue.
enum class Source { Field, DetectSpeed, YawLeft, YawRight, PitchUp, PitchDown, RollMin, RollMax };

// UriPassword passes the text through MaskPassword; Whole replaces all of it with kMask.
enum class Secret { None, UriPassword, Whole };

struct Item {
  const char* label;
  Source source;
  const char* group;
  const char* object;
  const char* key;
  Secret secret;
};

// Derived items carry no group, object or key, so NumberOf never looks them up in the field table.
constexpr Item Derived(const char* label, Source source) { return {label, source, nullptr, nullptr, nullptr, Secret::None}; }
constexpr Item Field(const char* label, const char* group, const char* key, Secret secret = Secret::None) {
  return {label, Source::Field, group, nullptr, key, secret};
}
// Nested items always belong to the DSM group; object names the warning sub-object, e.g.
// Drowsiness.
constexpr Item Nested(const char* label, const char* object, const char* key) {
  return {label, Source::Field, "DSM", object, key, Secret::None};
}

// Literal concatenation builds the labels: WARNING_ITEMS("DROWS", ...) gives "DROWS ENABLE",
// "DROWS VIBE", "DROWS SOUND" and "DROWS SENSITIVITY".
#define WARNING_ITEMS(prefix, object, fourthLabel, fourthKey)                          \
  Nested(prefix " ENABLE", object, "Enable"), Nested(prefix " VIBE", object, "Vibration"), \
      Nested(prefix " SOUND", object, "WarningSound"), Nested(prefix " " fourthLabel, object, fourthKey)

// Printed in this order, three per row, with labels exactly as written; a key with no row in the
// field table prints as 0.
const Item kFeatures[] = {
    Derived("DETECT SPEED", Source::DetectSpeed),
    Derived("YAW LEFT", Source::YawLeft),
    Derived("YAW RIGHT", Source::YawRight),
    Derived("PITCH UP", Source::PitchUp),
    Derived("PITCH DOWN", Source::PitchDown),
    Derived("ROLL MIN", Source::RollMin),
    Derived("ROLL MAX", Source::RollMax),
    Field("SPEED TYPE", "Speed", "Type"),
    Field("SPEED SIG", "Speed", "Signal"),
    Field("FMS BAUD", "Miscellaneous", "FMSBaudrate"),
    Field("FMS FORMAT", "Miscellaneous", "FMSFormat"),
    Field("KLINE BAUD", "Miscellaneous", "KllineBaudrate"),
    Field("VIDEO OUT FMT", "Miscellaneous", "VideoOutFormat"),
    Field("DET POINT DISP", "Miscellaneous", "InformationDisplay"),
    Field("MIRROR DISP", "Miscellaneous", "MirrorDisplay"),
    Field("CAM BLOCK CON", "Miscellaneous", "Camerablock"),
    Field("SANPSHOT_OPTION", "Miscellaneous", "Snapshot_option"),
    Field("SANPSHOT", "Miscellaneous", "Snapshot"),
    Field("SANPSHOT Dist", "Miscellaneous", "Snapshot_distraction"),
    Field("SANPSHOT NotList", "Miscellaneous", "Snapshot_notlisted"),
    Field("SANPSHOT Phone", "Miscellaneous", "Snapshot_phone"),
    Field("SANPSHOT Smoking", "Miscellaneous", "Snapshot_smoking"),
    Field("SANPSHOT Yawn", "Miscellaneous", "Snapshot_yawn"),
    Field("SANPSHOT Absence", "Miscellaneous", "Snapshot_absence"),
    Field("SANPSHOT Gsensor", "Miscellaneous", "Snapshot_gsensor"),
    Field("SANPSHOT Cam Block", "Miscellaneous", "Snapshot_cam_block"),
    Field("SANPSHOT No Seat Belt", "Miscellaneous", "Snapshot_seatbelt"),
    Field("SPEED_LIMIT", "Miscellaneous", "speed_limit"),
    Field("LIMIT_FILLOUT", "Miscellaneous", "limit_fillout"),
    Field("POWER SOUND EN", "Miscellaneous", "powerOnSoundEn"),
    Field("LANGUAGE", "Miscellaneous", "language"),
    Field("Video Clip OSD", "Miscellaneous", "vclip_osd"),
    Field("DRIVING LOG", "DVR", "DrivingLog"),
    Field("VOICE RECORD", "DVR", "VoiceRecording"),
    Field("GSENSOR SENSX", "DVR", "GSensorSensitivity"),
    Field("RECORD RATIO", "DVR", "RecordRatio"),
    Field("OSD", "DVR", "Osd"),
    Field("RECORD PRETIME", "DVR", "RecordPreTime"),
    Field("RECORD POSTTIME", "DVR", "RecordPostTime"),
    Field("RECORD BITRATE", "DVR", "RecBitrate"),
    Field("RECORD RESOLUTION", "DVR", "RecResolution"),
    Field("HW LOCK", "DSM", "HWSwitchLock"),
    Field("SOUND LEVEL", "DSM", "SoundLevel"),
    Field("TEST MODE", "DSM", "TestMode"),
    Field("TIMEOUT FEATURE", "DSM", "TimeoutFeature"),
    Field("WORKING SPEEDTYPE", "DSM", "WorkingSpeedType"),
    Field("WORKING SPEED", "DSM", "WorkingSpeed"),
    Field("FILL OUT", "DSM", "FillOut"),
    Field("WS DROW", "DSM", "WorkingSpeedDrow"),
    Field("FILL OUT DROW", "DSM", "FillOutDrow"),
    Field("WS DIST", "DSM", "WorkingSpeedDist"),
    Field("FILL OUT DIST", "DSM", "FillOutDist"),
    Field("WS YAWN", "DSM", "WorkingSpeedYawn"),
    Field("FILL OUT YAWN", "DSM", "FillOutYawn"),
    Field("WS PHONE", "DSM", "WorkingSpeedPhone"),
    Field("FILL OUT PHONE", "DSM", "FillOutPhone"),
    Field("WS SMOKE", "DSM", "WorkingSpeedSmoke"),
    Field("FILL OUT SMOKE", "DSM", "FillOutSmoke"),
    Field("WS HEADDOWN", "DSM", "WorkingSpeedHeaddown"),
    Field("FILL OUT HEADDOWN", "DSM", "FillOutHeaddown"),
    Field("WS SEATBELT", "DSM", "WorkingSpeedSeatbelt"),
    Field("FILL OUT SEATBELT", "DSM", "FillOutSeatbelt"),
    WARNING_ITEMS("DROWS", "Drowsiness", "SENSITIVITY", "Sensitivity"),
    WARNING_ITEMS("DISTRACT", "Distraction", "SENSITIVITY", "Sensitivity"),
    WARNING_ITEMS("PHONE", "Phone", "SENSITIVITY", "Sensitivity"),
    WARNING_ITEMS("SMOKE", "Smoking", "SENSITIVITY", "Sensitivity"),
    WARNING_ITEMS("HEADDOWN", "Headdown", "SENSITIVITY", "Sensitivity"),
    WARNING_ITEMS("YAWNING", "Yawning", "SENSITIVITY", "Sensitivity"),
    WARNING_ITEMS("SEATBELT", "Seatbelt", "DRIVER POS", "DriverPos"),
    Field("NOFACE ENABLE", "DSM", "Noface_enable"),
    Field("REQ FORMAT", "REQ_OPTION", "r_format"),
};
// 7 derived items, 57 plain fields and 7 warning groups of 4 make 92, which is 30 full rows and a
// last row of two.
static_assert(sizeof(kFeatures) / sizeof(kFeatures[0]) == 92, "the feature grid has 92 items");

// One line each: text fields print as text after Shown, and every other kind prints as a number.
const Item kNetwork[] = {
    Field("NIC", "VSTREAM", "NIC"),
    Field("DHCP", "ETH", "DHCP"),
    Field("IP", "ETH", "IP"),
    Field("SUBNETMASK", "ETH", "NETMASK"),
    Field("GATEWAY", "ETH", "GATEWAY"),
    Field("FMS", "ETH", "FMS"),
    Field("FMS IP", "ETH", "FMSIIP"),
    Field("FMS PORT", "ETH", "FMSIPORT"),
    Field("FTP IP", "ETH", "FTPIP"),
    Field("FTP ID", "ETH", "FTPID"),
    Field("FTP PW", "ETH", "FTPPW", Secret::Whole),
    Field("VODIVO DATA URL1", "ETH", "VODIVO_DATA_URI1"),
    Field("VODIVO DATA URL2", "ETH", "VODIVO_DATA_URI2"),
    Field("VODIVO IMG URL1", "ETH", "VODIVO_IMG_URI1"),
    Field("VODIVO IMG URL2", "ETH", "VODIVO_IMG_URI2"),
    Field("NTP USE", "ETH", "NTP_USE"),
    Field("NTP URL", "ETH", "NTP_URL"),
    Field("ONVIF PORT", "VSTREAM", "PORT"),
    Field("RTSP PORT", "VSTREAM", "PORTR"),
    Field("RTSP URI", "VSTREAM", "URI", Secret::UriPassword),
    Field("RTSP URI_FPS", "VSTREAM", "URIFPS"),
    Field("RTSP URI_RESOLUTION", "VSTREAM", "URIRESOLUTION"),
    Field("MANUFACTURER", "VSTREAM", "ASSM"),
    Field("MODEL", "VSTREAM", "MODEL"),
    Field("SCOPE NAME", "VSTREAM", "SCOPE_NM"),
    Field("SCOPE PROFILE", "VSTREAM", "SCOPE_PF"),
    Field("SCOPE LOCATION", "VSTREAM", "SCOPE_LC"),
};

// Source::Field has no Derived value and yields 0; NumberOf never sends it here.
long long DerivedValue(const ConfigDump::Derived& derived, Source source) {
  switch (source) {
    case Source::DetectSpeed: return derived.detectSpeed;
    case Source::YawLeft: return derived.yawLeft;
    case Source::YawRight: return derived.yawRight;
    case Source::PitchUp: return derived.pitchUp;
    case Source::PitchDown: return derived.pitchDown;
    case Source::RollMin: return derived.rollMin;
    case Source::RollMax: return derived.rollMax;
    case Source::Field: break;
  }
  return 0;
}

const CalibField* FieldOf(const Item& item) { return CalibFields::Find(item.group, item.object, item.key); }

// A table miss gives 0 instead of failing, so a label whose key has no row still keeps its place
// in the grid.
long long NumberOf(const calib_conf& record, const ConfigDump::Derived& derived, const Item& item) {
  if (item.source != Source::Field) return DerivedValue(derived, item.source);
  const CalibField* field = FieldOf(item);
  return field != nullptr ? CalibFields::Number(record, *field) : 0;
}

// Whole keeps an empty value empty, so an unset password can be told from a set one without
// showing the set one.
std::string Shown(const std::string& text, Secret secret) {
  switch (secret) {
    case Secret::UriPassword: return ConfigDump::MaskPassword(text);
    case Secret::Whole: return text.empty() ? text : kMask;
    case Secret::None: break;
  }
  return text;
}

// Holds a stdio stream's lock (recursive: the holder's own writes go on).
class StreamLock {
 public:
  // flockfile waits until no other thread holds stdout's lock; the holder's own printf calls take
  // it again recursively and carry on.
  explicit StreamLock(FILE* stream) : mStream(stream) { flockfile(mStream); }
  ~StreamLock() { funlockfile(mStream); }
  // Copying is deleted so each lock taken is released exactly once, by one destructor.
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  FILE* mStream;
};

// Each call prints its line, then an empty string and a line end, so a blank line follows the
// rule, the title and the closing rule.
void Banner(const char* rule, const char* title) {
  DeviceDebug::Print(DeviceDebug::White, "%s\n%s\n", rule, "");
  DeviceDebug::Print(DeviceDebug::White, "%s\n%s\n", title, "");
  DeviceDebug::Print(DeviceDebug::White, "%s\n%s\n", rule, "");
}

}  // namespace

// Forwards to MaskUriPassword; the network list uses it for the RTSP URI.
std::string ConfigDump::MaskPassword(const std::string& uri) { return MaskUriPassword(uri); }

void ConfigDump::Print(const calib_conf& record, const Derived& derived, const std::string& serial) {
  // The grid is written an item at a time and its last line has no line end
  // of its own: under the stream's lock, so that a line another thread logs
  // meanwhile cannot land inside a grid line.
  const StreamLock lock(stdout);
  Banner("-----------------------------------------------------------",
         "                  CONFIGURATION FEATURES                   ");
  const size_t features = sizeof(kFeatures) / sizeof(kFeatures[0]);
  for (size_t i = 0; i < features; ++i) {
    // Labels take 25 columns and values at least 5; a longer number widens its cell and shifts the
    // rest of that row.
    std::printf("%s%-25s%s%-5lld", kCyan, kFeatures[i].label, kReset, NumberOf(record, derived, kFeatures[i]));
    // Only i = 2, 5, … 89 end a row, so items 90 and 91 stay on the last line.
    if (i % 3 == 2) {
      std::printf("\n");
      // Each completed row is flushed while the lock is still held.
      std::fflush(stdout);
    }
  }

  Banner("---------------------------------------------------------",
         "                ONVIF / ETH CONFIGURATION                ");
  for (const Item& item : kNetwork) {
    const CalibField* field = FieldOf(item);
    // Only text rows take the masking path; a numeric row goes to NumberOf, and so does a key with
    // no row, which prints 0.
    if (field != nullptr && field->kind == CalibKind::Text) {
      std::printf("%s%-15s%s%-5s\n", kCyan, item.label, kReset,
                  Shown(CalibFields::Text(record, *field), item.secret).c_str());
    } else {
      std::printf("%s%-15s%s%-5lld\n", kCyan, item.label, kReset, NumberOf(record, derived, item));
    }
  }
  // Flushes the network lines before the serial line, which is written through DeviceDebug::Print
  // rather than printf.
  std::fflush(stdout);

  // The serial number comes last, followed by a blank line.
  DeviceDebug::Print(DeviceDebug::White, "            SERIAL NUMBER : %s                           \n%s\n",
                     serial.c_str(), "");
}
