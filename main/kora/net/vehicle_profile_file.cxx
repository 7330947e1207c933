/*
 * Exports the staged and live configuration as an encrypted INI text, and imports an encrypted CAN
 * profile into the staged and live records. The export walks kExportKeys in order and looks each
 * key up among CalibFields to read its text or number from the record the entry names. It then
 * writes the text to a mkstemp file, encrypts it with ProfileCipher and removes the plain copy.
 * The import decrypts into a freshly created 0600 file, waits for it, and checks its size and
 * section "1". It then parses the Vehicle fields into a copy of the staged record, takes only that
 * copy's CAN block and hands it to apply_can_profile. PlainText ties each plain file's removal to
 * scope, so every return path deletes it.
 */
#include "main/kora/net/vehicle_profile_file.h"

#include <fcntl.h>
#include <minIni.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/calib_conf_fields.h"
#include "main/kora/config/profile_cipher.h"
#include "main/kora/config/secret_settings.h"
#include "main/kora/neighbours.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/fd_io.h"
#include "platform/path_root.h"

namespace {

// The prefix of every PROFILE_ERROR line.
constexpr char kSourceName[] = "dsm_data_manager";
// Only the part after the first four characters is used: the resolved /tmp folder replaces that
// prefix, and mkstemp fills in the six X's.
constexpr char kExportPattern[] = "/tmp/vehicleprofile.XXXXXX";
// With kAfterDecrypt and kPlainCheckInterval the import waits at most 200 + 9 × 300 = 2900 ms for
// the plain file, then 300 ms more before reading its size.
constexpr int kPlainChecks = 9;
constexpr auto kAfterDecrypt = std::chrono::milliseconds(200);
constexpr auto kPlainCheckInterval = std::chrono::milliseconds(300);
// Paid twice on the serial path of apply_can_profile, once after stopping the links and once
// between restarting transmit and receive.
constexpr auto kLinkPause = std::chrono::seconds(1);
constexpr auto kBeforeCanCopy = std::chrono::milliseconds(100);
constexpr auto kAfterCanRefresh = std::chrono::milliseconds(500);

// The trailing "%s" and the extra "" argument give the variadic list at least one value, so a call
// with a bare format string still compiles and prints nothing extra.
#define PROFILE_ERROR(format, ...)                                                                      \
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,                       \
                     "%s:%s:%d: error: " format "%s\n", kSourceName, __func__, __LINE__, ##__VA_ARGS__, "")

// Where an exported key takes its value from.
enum class Source { kStaged, kLive, kZero };

// One "key=value" line of the export; unless source is kZero, section and key must name a
// CalibField's INI entry, or the whole export fails.
struct ExportKey {
  const char* section;
  const char* key;
  Source source;
};

// Short aliases that keep the rows of kExportKeys readable.
constexpr Source S = Source::kStaged;
constexpr Source L = Source::kLive;

// The export in file order: the staged blocks, then the live record's.
const ExportKey kExportKeys[] = {
    {"Vehicle", "baud_rate", S}, {"Vehicle", "speed.type", S}, {"Vehicle", "speed.mid", S},
    {"Vehicle", "speed.mpos", S}, {"Vehicle", "speed.lid", S}, {"Vehicle", "speed.lpos", S},
    {"Vehicle", "speed.factor", S}, {"Vehicle", "speed.base", S}, {"Vehicle", "left.type", S},
    {"Vehicle", "left.id", S}, {"Vehicle", "left.pos", S}, {"Vehicle", "left.posbit", S},
    {"Vehicle", "left.active", S}, {"Vehicle", "left.delay", S}, {"Vehicle", "right.type", S},
    {"Vehicle", "right.id", S}, {"Vehicle", "right.pos", S}, {"Vehicle", "right.posbit", S},
    {"Vehicle", "right.active", S}, {"Vehicle", "right.delay", S}, {"Vehicle", "brake.type", S},
    {"Vehicle", "brake.id", S}, {"Vehicle", "brake.pos", S}, {"Vehicle", "brake.posbit", S},
    {"Vehicle", "brake.active", S}, {"Vehicle", "brake.delay", S}, {"Vehicle", "rpm.type", S},
    {"Vehicle", "rpm.mid", S}, {"Vehicle", "rpm.mpos", S}, {"Vehicle", "rpm.lid", S},
    {"Vehicle", "rpm.lpos", S}, {"Vehicle", "rpm.factor", S}, {"Vehicle", "rpm.base", S},
    {"Vehicle", "seatbelt.type", S}, {"Vehicle", "seatbelt.id", S}, {"Vehicle", "seatbelt.pos", S},
    {"Vehicle", "seatbelt.posbit", S}, {"Vehicle", "seatbelt.active", S}, {"Vehicle", "seatbelt.delay", S},
    {"Vehicle", "dsm.can_tx_en", S}, {"Vehicle", "dsm.can_tx_id1", S}, {"Vehicle", "dsm.can_tx_id2", S},

    {"Speed", "display_type", S}, {"Speed", "signal", S},

    {"DSM", "hardware_switch_lock", S}, {"DSM", "drowsiness.enable", S}, {"DSM", "drowsiness.warning_sound", S},
    {"DSM", "drowsiness.vibration", S}, {"DSM", "drowsiness.sensitivity", S}, {"DSM", "distraction.enable", S},
    {"DSM", "distraction.warning_sound", S}, {"DSM", "distraction.vibration", S},
    {"DSM", "distraction.sensitivity", S}, {"DSM", "phone.enable", S}, {"DSM", "phone.warning_sound", S},
    {"DSM", "phone.vibration", S}, {"DSM", "phone.sensitivity", S}, {"DSM", "smoking.enable", S},
    {"DSM", "smoking.warning_sound", S}, {"DSM", "smoking.vibration", S}, {"DSM", "smoking.sensitivity", S},
    {"DSM", "headdown.enable", S}, {"DSM", "headdown.warning_sound", S}, {"DSM", "headdown.vibration", S},
    {"DSM", "headdown.sensitivity", S}, {"DSM", "yawning.enable", S}, {"DSM", "yawning.warning_sound", S},
    {"DSM", "yawning.vibration", S}, {"DSM", "yawning.sensitivity", S}, {"DSM", "seatbelt.enable", S},
    {"DSM", "seatbelt.warning_sound", S}, {"DSM", "seatbelt.vibration", S}, {"DSM", "seatbelt.driver_pos", S},
    {"DSM", "noface_enable", S}, {"DSM", "sound_level", S}, {"DSM", "test_mode", S},
    {"DSM", "test_mode_range", S}, {"DSM", "timeout_feature", S}, {"DSM", "working_speed_type", S},
    {"DSM", "working_speed", S}, {"DSM", "fillout", S}, {"DSM", "working_speed_drow", S},
    {"DSM", "fillout_drow", S}, {"DSM", "working_speed_dist", S}, {"DSM", "fillout_dist", S},
    {"DSM", "working_speed_yawn", S}, {"DSM", "fillout_yawn", S}, {"DSM", "working_speed_phone", S},
    {"DSM", "fillout_phone", S}, {"DSM", "working_speed_headdown", S}, {"DSM", "fillout_headdown", S},
    {"DSM", "working_speed_smoke", S}, {"DSM", "fillout_smoke", S}, {"DSM", "working_speed_seatbelt", S},
    {"DSM", "fillout_seatbelt", S}, {"DSM", "drow_vibration_on", S}, {"DSM", "drow_vibration_off", S},
    {"DSM", "dist_vibration_on", S}, {"DSM", "dist_vibration_off", S}, {"DSM", "yawn_vibration_on", S},
    {"DSM", "yawn_vibration_off", S}, {"DSM", "phone_vibration_on", S}, {"DSM", "phone_vibration_off", S},
    {"DSM", "smoke_vibration_on", S}, {"DSM", "smoke_vibration_off", S}, {"DSM", "seatbelt_vibration_on", S},
    {"DSM", "seatbelt_vibration_off", S},

    {"DVR", "timezone", S}, {"DVR", "voice_recording", S}, {"DVR", "gsensor_sensitivity", S},
    {"DVR", "driving_log", S}, {"DVR", "record_ratio", S}, {"DVR", "osd", S}, {"DVR", "record_pretime", S},
    {"DVR", "record_posttime", S}, {"DVR", "record_bitrate", S}, {"DVR", "record_resol", S},

    {"miscellaneous", "fms_baudrate", S}, {"miscellaneous", "fms_format", S},
    {"miscellaneous", "video_out_format", S}, {"miscellaneous", "information_display", S},
    {"miscellaneous", "mirror_display", S}, {"miscellaneous", "kline_baudrate", S},
    {"miscellaneous", "camera_block_repeat", S}, {"miscellaneous", "snapshot_transmission_option", S},
    {"miscellaneous", "snapshot_transmission", S}, {"miscellaneous", "snapshot_transmission_distraction", S},
    {"miscellaneous", "snapshot_transmission_notlisted", S}, {"miscellaneous", "snapshot_transmission_phone", S},
    {"miscellaneous", "snapshot_transmission_smoking", S}, {"miscellaneous", "snapshot_transmission_yawn", S},
    {"miscellaneous", "snapshot_transmission_absence", S}, {"miscellaneous", "snapshot_transmission_gsensor", S},
    {"miscellaneous", "snapshot_transmission_cam_block", S},
    {"miscellaneous", "snapshot_transmission_seatbelt", S}, {"miscellaneous", "speed_limit", S},
    {"miscellaneous", "limit_fillout", S}, {"miscellaneous", "powerOnSoundEn", S}, {"miscellaneous", "language", S},
    {"miscellaneous", "vclip_osd", S}, {"miscellaneous", "vidori_send_time", S},
    {"miscellaneous", "vidori_uuid", S}, {"miscellaneous", "absence_save", S},
    {"miscellaneous", "absence_alarm", S}, {"miscellaneous", "absence_working_speed", S},
    {"miscellaneous", "cam_blk_vibration", S}, {"miscellaneous", "cam_blk_vibration_on", S},
    {"miscellaneous", "cam_blk_vibration_off", S}, {"miscellaneous", "absence_vibration", S},
    {"miscellaneous", "absence_vibration_on", S}, {"miscellaneous", "absence_vibration_off", S},
    {"miscellaneous", "cam_blk_sound", S}, {"miscellaneous", "absence_sound", S},

    {"ETH", "ip", L}, {"ETH", "netmask", L}, {"ETH", "gateway", L}, {"ETH", "dhcp", L}, {"ETH", "fms", L},
    {"ETH", "fmsip", L}, {"ETH", "fmsport", L}, {"ETH", "ftpip", L}, {"ETH", "ftpid", L}, {"ETH", "ftppw", L},
    {"ETH", "data_url1", L}, {"ETH", "data_url2", L}, {"ETH", "img_url1", L}, {"ETH", "img_url2", L},
    {"ETH", "ntp_use", L}, {"ETH", "ntp_url", L},

    {"VSTREAM", "nic", L}, {"VSTREAM", "port", L}, {"VSTREAM", "portr", L}, {"VSTREAM", "uri", L},
    {"VSTREAM", "uri_fps", L}, {"VSTREAM", "uri_resolution", L}, {"VSTREAM", "uri2", L},
    {"VSTREAM", "uri2_fps", L}, {"VSTREAM", "uri2_resolution", L}, {"VSTREAM", "assm", L},
    {"VSTREAM", "model", L}, {"VSTREAM", "scope_profile", L}, {"VSTREAM", "scope_name", L},
    {"VSTREAM", "scope_location", L},

    {"ZUNA_LINK", "enable", L}, {"ZUNA_LINK", "evt_snap", L},

    {"TELTONIKA_MISCELLANEOUS", "save_seatbelt_evt_info", L},
    {"TELTONIKA_MISCELLANEOUS", "save_drowsiness_evt_info", L},
    {"TELTONIKA_MISCELLANEOUS", "save_distration_evt_info", L},
    {"TELTONIKA_MISCELLANEOUS", "save_notlisted_evt_info", L},
    {"TELTONIKA_MISCELLANEOUS", "save_phone_evt_info", L}, {"TELTONIKA_MISCELLANEOUS", "save_smoke_evt_info", L},
    // Never asks the peer for its configuration.
    {"TELTONIKA_MISCELLANEOUS", "send_config", Source::kZero},
};

// Linear search, so the export costs entries × fields comparisons; fields with no INI section are
// skipped, and nullptr means no match.
const CalibField* FieldOf(const char* section, const char* key) {
  for (const CalibField& field : CalibFields()) {
    if (field.ini.section != nullptr && std::strcmp(field.ini.section, section) == 0 &&
        std::strcmp(field.ini.key, key) == 0) {
      return &field;
    }
  }
  return nullptr;
}

// The INI text minIni reads (and writes): "[section]" headers, "key=value".
bool BuildExportText(const calib_conf& staged, const calib_conf& live, std::string* text) {
  // A header is written whenever the section changes, so the table must keep each section's
  // entries together or the header repeats.
  const char* section = nullptr;
  for (const ExportKey& entry : kExportKeys) {
    if (section == nullptr || std::strcmp(section, entry.section) != 0) {
      section = entry.section;
      // Prints a marker line on the debug output when the ETH section starts; it does not go into
      // the text.
      if (std::strcmp(section, "ETH") == 0) DeviceDebug::Print(DeviceDebug::White, "KORA_PROFILE_ETH%s\n", "");
      *text += std::string(text->empty() ? "" : "\n") + "[" + section + "]\n";
    }
    // kZero entries keep this "0" and need no matching field.
    std::string value = "0";
    if (entry.source != Source::kZero) {
      const CalibField* field = FieldOf(entry.section, entry.key);
      if (field == nullptr) {
        PROFILE_ERROR("no field for %s.%s", entry.section, entry.key);
        // Returns with `text` partly built; the caller discards it and writes no file.
        return false;
      }
      const calib_conf& record = entry.source == Source::kStaged ? staged : live;
      if (field->kind == CalibKind::Text) {
        // A value is one line: a line end in a setting would start another
        // key on import.
        value = CalibFields::Text(record, *field);
        // For "abc\r\nd" find_first_of gives 3, so "abc" is kept; with no line end it gives npos
        // and the whole value stays.
        value = value.substr(0, value.find_first_of("\r\n"));
      } else {
        value = std::to_string(CalibFields::Number(record, *field));
      }
    }
    *text += std::string(entry.key) + "=" + value + "\n";
  }
  return true;
}

// -1 when stat fails, so a missing file can be told apart from an empty one (0).
off_t FileSize(const std::string& hostPath) {
  struct stat info;
  return stat(hostPath.c_str(), &info) == 0 ? info.st_size : -1;
}

// A plain profile text: removed when this goes.
class PlainText {
 public:
  explicit PlainText(std::string hostPath) : mPath(std::move(hostPath)) {}
  // Each early return in the callers therefore deletes the plain text without an explicit call.
  ~PlainText() { Remove(); }
  PlainText(const PlainText&) = delete;
  PlainText& operator=(const PlainText&) = delete;

  const std::string& path() const { return mPath; }
  // The unlink result is ignored, so an explicit Remove followed by the destructor's second one
  // does no harm.
  void Remove() {
    if (!mPath.empty()) unlink(mPath.c_str());
  }

 private:
  std::string mPath;
};

// Walks the section names by index until ini_getsection returns 0, true as soon as one equals
// kCanProfileSection.
bool HasCanSection(const std::string& hostPath) {
  // Longer section names are cut to 15 characters, which is still enough to compare against "1".
  char name[16];
  for (int index = 0; ini_getsection(index, name, sizeof(name), hostPath.c_str()) > 0; ++index) {
    if (std::strcmp(name, kCanProfileSection) == 0) return true;
  }
  return false;
}

// Prefix match: "GPS1" gives 2 and "GPIO" gives 1; any other text, including the default for a
// missing key, gives 10.
uint8_t SignalType(const char* text) {
  if (std::strncmp(text, "GPIO", 4) == 0) return 1;
  if (std::strncmp(text, "GPS", 3) == 0) return 2;
  return 10;  // CAN
}

bool EndsWith(const char* text, const char* suffix) {
  const size_t length = std::strlen(text);
  const size_t tail = std::strlen(suffix);
  // The length check comes first, so text + length - tail never points before the string.
  return length >= tail && std::strcmp(text + length - tail, suffix) == 0;
}

// Without the shared board nothing is zeroed.
void ZeroSpeeds() {
  SharedData* board = SharedManager::Board();
  if (board == nullptr) return;
  board->SetSpeed(0);
  board->SetSubSpeed(0);
  board->SetRpm(0);
}

}  // namespace

// Returns 1 only when encryption reports success and the output file is non-empty; on every
// failure no output file is left.
int generator_kora_conf_file(const calib_conf& staged, const calib_conf& live) {
  const std::string outputHost = PathRoot::Resolve(kProfileExportPath);
  // Drops an earlier export first, so a failed run never leaves an old file that passes for this
  // one.
  unlink(outputHost.c_str());
  std::string text;
  if (!BuildExportText(staged, live, &text)) return 0;

  // mkstemp: mode 0600, a name nobody can have placed beforehand.
  const std::string folder = PathRoot::Resolve("/tmp");
  std::string hostPath = folder + (kExportPattern + 4);
  // mkstemp rewrites the X's inside hostPath, so hostPath then holds the real name.
  UniqueFd fd(mkstemp(&hostPath[0]));
  if (!fd.valid()) {
    PROFILE_ERROR("cannot create the profile text");
    return 0;
  }
  // From here on every return removes the temporary file.
  PlainText plain(hostPath);
  const bool written = WriteFully(fd.get(), text.data(), text.size());
  // Both the close and the write must succeed; either failure fails the export.
  if (!fd.Reset() || !written) {
    PROFILE_ERROR("cannot write the profile text");
    return 0;
  }
  // Turns the host name back into the device view, for example folder "/r/tmp" and hostPath
  // "/r/tmp/vehicleprofile.aB3xYz" give "/tmp/vehicleprofile.aB3xYz".
  const std::string devicePath = "/tmp" + hostPath.substr(folder.size());
  const ProfileCipher::Result result =
      ProfileCipher::Encrypt(devicePath.c_str(), kProfileExportPath, SecretSettings::VehicleProfilePassphrase());
  // Removed before the result is checked, so the plain text is gone whether encryption worked or
  // not.
  plain.Remove();
  // A reported success that left an empty or missing file still counts as failure.
  if (!result.ok || FileSize(outputHost) <= 0) {
    PROFILE_ERROR("profile encryption failed");
    unlink(outputHost.c_str());
    return 0;
  }
  return 1;
}

// Each Vehicle field is written, so a key missing from the file resets that field to its default
// instead of keeping the old value.
int parsing_can_data_file(const std::string& hostPath, calib_conf* staged) {
  const char* file = hostPath.c_str();
  // Text values longer than 31 characters are cut before SignalType sees them.
  char text[32];
  for (const CalibField& field : CalibFields()) {
    if (field.ini.section == nullptr || std::strcmp(field.ini.section, "Vehicle") != 0) continue;
    const char* key = field.ini.key;
    long value = 0;
    if (EndsWith(key, ".type")) {
      ini_gets(kCanProfileSection, key, "", text, sizeof(text), file);
      value = SignalType(text);
    } else if (EndsWith(key, ".active")) {
      // Signals are active unless the file says otherwise, while CAN transmit stays off unless the
      // file enables it.
      value = ini_getbool(kCanProfileSection, key, 1, file) ? 1 : 0;
    } else if (std::strcmp(key, "dsm.can_tx_en") == 0) {
      value = ini_getbool(kCanProfileSection, key, 0, file) ? 1 : 0;
    } else {
      // Defaults for missing numeric keys: 5000 for a factor, 60 for a delay, 0 for everything
      // else.
      const long fallback = EndsWith(key, ".factor") ? 5000 : EndsWith(key, ".delay") ? 60 : 0;
      value = ini_getl(kCanProfileSection, key, fallback, file);
    }
    CalibFields::SetNumber(staged, field, value);
  }
  return 1;
}

void apply_can_profile(const calib_conf& staged, calib_conf* live, const Clock& clock) {
  const SharedData* board = SharedManager::Board();
  // The board's MicomRenew flag picks the path, and a missing board is treated as the serial path.
  const bool canPath = board != nullptr && board->MicomRenew.load();
  if (!canPath) {
    Neighbours& neighbours = Neighbours::Get();
    // Receive stops before transmit and restarts after it, so the CAN block is never replaced
    // while the serial links run; that path pauses 2 s in all.
    neighbours.SerialMicomRxStop();
    neighbours.SerialMicomTxStop();
    clock.SleepFor(kLinkPause);
    ZeroSpeeds();
    live->CAN = staged.CAN;
    neighbours.SerialMicomTxStart();
    clock.SleepFor(kLinkPause);
    neighbours.SerialMicomRxStart();
    return;
  }
  // The CAN path pauses 600 ms in all, copying first so the refresh sees the new block, and
  // zeroing the speeds only after the refresh settles.
  clock.SleepFor(kBeforeCanCopy);
  live->CAN = staged.CAN;
  Neighbours::Get().MpkgCanRefresh();
  clock.SleepFor(kAfterCanRefresh);
  ZeroSpeeds();
}

// Every failure returns before `staged` or `live` is written, and PlainText removes any plain file
// on the way out.
int decoding_can_data_file(calib_conf* staged, calib_conf* live, const Clock& clock) {
  const std::string plainHost = PathRoot::Resolve(kCanProfilePlainPath);
  // An earlier import's plain text never passes for this one's.
  PlainText plain(plainHost);
  // A plain file left by an earlier import is removed before anything else.
  plain.Remove();
  if (access(PathRoot::Resolve(kCanProfilePath).c_str(), F_OK) != 0) {
    PROFILE_ERROR("file not-exist");
    return 0;
  }
  {
    // openssl fills a file that only the owner may read.
    UniqueFd created(open(plainHost.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // O_EXCL makes creation fail if the file is already there, for example when the removal above
    // failed; the inner block closes the descriptor before decryption.
    if (!created.valid()) {
      PROFILE_ERROR("openssl fail");
      return 0;
    }
  }
  const ProfileCipher::Result result =
      ProfileCipher::Decrypt(kCanProfilePath, kCanProfilePlainPath, SecretSettings::VehicleProfilePassphrase());
  clock.SleepFor(kAfterDecrypt);
  bool present = false;
  // `present` is set inside the condition, so the loop stops at the first check that finds the
  // file; after nine misses it stays false.
  for (int check = 0; check < kPlainChecks && !(present = access(plainHost.c_str(), F_OK) == 0); ++check) {
    clock.SleepFor(kPlainCheckInterval);
  }
  if (!result.ok || !present) {
    PROFILE_ERROR("openssl fail");
    return 0;
  }
  clock.SleepFor(kPlainCheckInterval);
  const off_t size = FileSize(plainHost);
  // The message prints -1 with size 0 when stat failed, and 0 with size 0 for an empty file.
  if (size <= 0) {
    PROFILE_ERROR("File is empty(res %d: size : %ld). Need to Check CAN File.", size < 0 ? -1 : 0,
                  static_cast<long>(size < 0 ? 0 : size));
    return 0;
  }
  if (!HasCanSection(plainHost)) {
    PROFILE_ERROR("parsing can data file fail");
    return 0;
  }
  // Parsing goes into a copy, so only its CAN block is taken, and that only after the file passed
  // every check.
  calib_conf next = *staged;
  parsing_can_data_file(plainHost, &next);
  // The plain text goes as soon as it has been read, before the profile is applied.
  plain.Remove();
  staged->CAN = next.CAN;
  apply_can_profile(*staged, live, clock);
  return 1;
}
