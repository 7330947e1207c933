// The vehicle profile import: an INI text encrypted with the profile pass
// phrase (SecretSettings), brought on the SD card, in a firmware update or
// over the fleet link. Import decrypts it (ProfileCipher), reads every key
// the field table names in the profile's sections and order (a key the text
// lacks stores its default, not the field's previous value), derives
// send_config and clears the request options, and saves the configuration.
//
// The decrypted text holds passwords and stream addresses: it is created
// mode 0600, and removed as soon as it is read and on every failure. A
// profile counts as decrypted only when openssl ended with status 0 and its
// output is a non-empty text with at least one of the profile's sections;
// otherwise nothing changes.
#ifndef MAIN_KORA_VEHICLE_PROFILE_H_
#define MAIN_KORA_VEHICLE_PROFILE_H_

#include <chrono>
#include <string>

#include "main/kora/config/calib_conf.h"
#include "main/kora/base/clock.h"

class ConfigManager;

class VehicleProfile {
 public:
  static constexpr char kDefaultPath[] = "/mnt/sdcard/vehicleprofile.dat";
  static constexpr char kPlainPath[] = "/tmp/vehicleprofile.dat.ini";
  static constexpr char kCardFolder[] = "/mnt/sdcard";
  static constexpr std::chrono::milliseconds kSyncWait{500};
  static constexpr std::chrono::milliseconds kDecodePoll{100};
  static constexpr int kDecodePolls = 30;
  static constexpr std::chrono::milliseconds kDecodedWait{300};

  explicit VehicleProfile(ConfigManager& config, const Clock& clock = Clock::System());

  // Imports the profile at `path` (a device path; null: the SD card's).
  // True when it was decrypted, read, and the configuration saved.
  bool Import(const char* path);

  // Reads every profile key of the INI file at `hostPath` (an already
  // resolved path) into `record`; `vss`: the unit has a vehicle speed sensor.
  static void ReadIni(const std::string& hostPath, bool vss, calib_conf* record);
  // The file holds at least one section of the profile.
  static bool HasProfileSection(const std::string& hostPath);
  // The fields derived after reading.
  static void Derive(calib_conf* record);

 private:
  // Runs openssl; the plain file then exists with content and a section.
  bool Decrypt(const std::string& devicePath, const std::string& plainHost);
  bool WaitForPlainFile(const std::string& plainHost);

  ConfigManager& mConfig;
  const Clock& mClock;
};

#endif  // MAIN_KORA_VEHICLE_PROFILE_H_
