/*
 * Import resolves the profile's device path, drops any stale decrypted text and refuses an empty
 * or missing encrypted file. It then syncs, waits, creates the empty 0600 plain file and has
 * Decrypt run ProfileCipher into it and check the result. Next, ReadIni fills a copy of the live
 * calib_conf, the plain file is removed and Derive runs. Only then is the copy copied over the
 * live record and the configuration saved. Any failure before that copy leaves the live record
 * untouched, and PlainFile's destructor removes the decrypted text on every return path.
 */
#include "main/kora/config/vehicle_profile.h"

#include <fcntl.h>
#include <minIni.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "main/kora/config/calib_conf_fields.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/config/profile_cipher.h"
#include "main/kora/config/secret_settings.h"
#include "main/kora/system/shell_quote.h"
#include "main/kora/base/unique_fd.h"
#include "platform/path_root.h"

// Storage for the class's constexpr members, needed before C++17 when they are odr-used.
constexpr char VehicleProfile::kDefaultPath[];
constexpr char VehicleProfile::kPlainPath[];
constexpr char VehicleProfile::kCardFolder[];
constexpr std::chrono::milliseconds VehicleProfile::kSyncWait;
constexpr std::chrono::milliseconds VehicleProfile::kDecodePoll;
constexpr std::chrono::milliseconds VehicleProfile::kDecodedWait;

namespace {

// The FMSFormat value for which Derive sets send_config.
constexpr uint8_t kTeltonikaFormat = 6;
// Longer section names are none of the profile's.
constexpr int kSectionNameSize = 64;

// The decrypted profile's file: any earlier one removed, then created empty
// with mode 0600 for openssl to fill, and removed again when this goes.
class PlainFile {
 public:
  // The stale file is unlinked first so that O_EXCL can succeed. If something recreates the name
  // in between, creation fails and Import gives up. The 0600 mode is set here, at creation.
  explicit PlainFile(std::string path) : mPath(std::move(path)) {
    unlink(mPath.c_str());
    UniqueFd fd(open(mPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    mCreated = fd.valid();
  }
  ~PlainFile() { Remove(); }

  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;

  bool created() const { return mCreated; }
  // Safe to repeat: a second unlink of a missing file just fails, as happens in the destructor
  // after an explicit Remove.
  void Remove() { unlink(mPath.c_str()); }

 private:
  std::string mPath;
  bool mCreated = false;
};

bool FileSize(const std::string& path, off_t* size) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  *size = info.st_size;
  return true;
}

}  // namespace

VehicleProfile::VehicleProfile(ConfigManager& config, const Clock& clock) : mConfig(config), mClock(clock) {}

bool VehicleProfile::Import(const char* path) {
  // A null `path` means the SD card's default profile.
  const std::string device = path != nullptr ? path : kDefaultPath;
  const std::string plainHost = PathRoot::Resolve(kPlainPath);
  // A decrypted text an earlier run left behind goes first, whatever follows.
  unlink(plainHost.c_str());
  off_t size = 0;
  if (!FileSize(PathRoot::Resolve(device), &size) || size <= 0) {
    DeviceDebug::Print(DeviceDebug::Red, "stat fail\n%s\n", "");
    return false;
  }
  // Flushes pending writes and waits kSyncWait (500 ms) before openssl reads the file.
  sync();
  mClock.SleepFor(kSyncWait);

  PlainFile plain(plainHost);
  if (!plain.created() || !Decrypt(device, plainHost)) return false;

  calib_conf* live = mConfig.GetCalibConf();
  // A copy is read into so a failed step leaves the live record as it was. Keys the text lacks get
  // their table defaults, not the copy's old values.
  calib_conf next = *live;
  ReadIni(plainHost, mConfig.IsVSS(), &next);
  // The decrypted text goes before the save, so it is off /tmp while the configuration is written.
  plain.Remove();
  Derive(&next);
  // The whole record is replaced in one copy; the result of the save is returned.
  std::memcpy(static_cast<void*>(live), &next, sizeof(next));
  return mConfig.WriteConfiguration(false);
}

// Success needs openssl's status 0, the plain file seen within the poll limit, a non-zero size and
// one of the profile's sections. Any other outcome logs the failure, prints openssl's output lines
// and lists the SD card folder.
bool VehicleProfile::Decrypt(const std::string& devicePath, const std::string& plainHost) {
  const ProfileCipher::Result result =
      ProfileCipher::Decrypt(devicePath.c_str(), kPlainPath, SecretSettings::VehicleProfilePassphrase());
  if (result.ok) {
    if (!WaitForPlainFile(plainHost)) return false;
    off_t size = 0;
    if (FileSize(plainHost, &size) && size > 0 && HasProfileSection(plainHost)) return true;
  }
  DeviceDebug::Print(DeviceDebug::Red, "decode conf fail\n%s\n", "");
  for (const std::string& line : result.lines) std::printf("cmd %s\n", line.c_str());
  DeviceRunner listing;
  listing.Run("ls -al %s", ShellQuote(PathRoot::Resolve(kCardFolder)).c_str());
  return false;
}

bool VehicleProfile::WaitForPlainFile(const std::string& plainHost) {
  // At most kDecodePolls (30) checks, kDecodePoll (100 ms) apart, about 3 s in all; once the file
  // is there, kDecodedWait (300 ms) more passes before it is read.
  for (int check = 0; check < kDecodePolls; ++check) {
    if (access(plainHost.c_str(), F_OK) == 0) {
      DeviceDebug::Print(DeviceDebug::White, "Decode Ok %s\n%s\n", kPlainPath, "");
      mClock.SleepFor(kDecodedWait);
      return true;
    }
    mClock.SleepFor(kDecodePoll);
    DeviceDebug::Print(DeviceDebug::White, "Wait Decode File %s\n%s\n", kPlainPath, "");
  }
  DeviceDebug::Print(DeviceDebug::Red, "decode timeout fail %d \n%s\n", -1, "");
  return false;
}

// Each field with an INI section is read in table order. Fields without a section keep the values
// `record` came in with.
void VehicleProfile::ReadIni(const std::string& hostPath, bool vss, calib_conf* record) {
  const char* file = hostPath.c_str();
  std::vector<char> text;
  // Rows are in section order: the speed unit is read before the fill-outs
  // that depend on it.
  for (const CalibField& field : CalibFields()) {
    const CalibIni& ini = field.ini;
    if (ini.section == nullptr) continue;
    // The default is worked out from record->Speed.Type as it stands at this row. A speed unit
    // read by an earlier row thus changes the defaults of the rows after it.
    const CalibValue fallback = CalibFields::IniDefault(field, vss, record->Speed.Type);
    if (ini.rule == CalibIniDefault::SeatbeltFillOut && !vss) {
      CalibFields::SetNumber(record, field, fallback.number);  // not read without a speed sensor
    } else if (field.kind == CalibKind::Text) {
      // The buffer holds field.width bytes, so ini_gets keeps at most width - 1 characters and a
      // terminator.
      text.assign(field.width, '\0');
      ini_gets(ini.section, ini.key, fallback.text != nullptr ? fallback.text : "", text.data(),
               static_cast<int>(text.size()), file);
      CalibFields::SetText(record, field, text.data());
    } else {
      CalibFields::SetNumber(record, field, ini_getl(ini.section, ini.key, static_cast<long>(fallback.number), file));
    }
  }
}

// Walks the sections by index until ini_getsection returns 0. It is true at the first one whose
// name matches any field's section, ignoring case.
bool VehicleProfile::HasProfileSection(const std::string& hostPath) {
  char name[kSectionNameSize];
  for (int index = 0; ini_getsection(index, name, sizeof(name), hostPath.c_str()) > 0; ++index) {
    for (const CalibField& field : CalibFields()) {
      if (field.ini.section != nullptr && strcasecmp(field.ini.section, name) == 0) return true;
    }
  }
  return false;
}

// send_config is true only when FMSFormat equals kTeltonikaFormat. REQ_OPTION and req_reserved are
// zeroed whatever the text held.
void VehicleProfile::Derive(calib_conf* record) {
  record->TELTONIKA_MISCELLANEOUS.send_config = record->Miscellaneous.FMSFormat == kTeltonikaFormat;
  std::memset(&record->REQ_OPTION, 0, sizeof(record->REQ_OPTION));
  std::memset(record->req_reserved, 0, sizeof(record->req_reserved));
}
