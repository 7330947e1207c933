/*
 * Builds the map from sound id to device file path from the settings, and answers whether a sound
 * is switched on. Each warning or own-setting row names its candidate files and a function that
 * reads the row's setting byte from `calib_conf`; `Build` picks one name per row, and `WarnPath`
 * swaps a leading "L/" for the language folder. Fixed warning sounds and guide sounds take no
 * setting and get zero-padded numbered names. `IsEnabled` walks the same rows, so a row added to a
 * table changes both the paths and the on/off answer.
 */
#include "main/kora/warning/sound_file_table.h"

#include <cstdint>
#include <cstdio>

namespace {

// The three pieces are joined with no separator added, so each must keep its trailing slash.
constexpr char kSoundFolder[] = "/kora7/res/sound/";
constexpr char kWarnFolder[] = "WARN/";
constexpr char kGuideFolder[] = "GUIDE/EN/";
// In the names below, a leading "L/" stands for the language folder.
constexpr char kLanguageMark[] = "L/";
// With this `FMSFormat` value, a row's `fleet7` name replaces whatever its setting byte would
// choose.
constexpr uint8_t kFleetFormatKorean = 7;

using SettingByte = uint8_t (*)(const calib_conf&);

// A warning sound chosen by its warning's WarningSound byte.
struct WarningRow {
  __sound_msg_id id;
  // Reads this row's byte. One row type can then take its byte from either the `DSM` or the
  // `Miscellaneous` part of the settings.
  SettingByte warningSound;
  const char* fleet7;        // null: fleet format 7 does not change it
  const char* sound1;        // WarningSound 1
  const char* sound2;        // WarningSound 2
  const char* sound4English; // WarningSound 4 while the language is "en/"
  const char* other;         // any other value (and 4 with other languages)
};

// Accessors with one signature, so that a row can hold any of them as a `SettingByte`.
uint8_t Drowsiness(const calib_conf& c) { return c.DSM.Drowsiness.WarningSound; }
uint8_t Distraction(const calib_conf& c) { return c.DSM.Distraction.WarningSound; }
uint8_t Yawning(const calib_conf& c) { return c.DSM.Yawning.WarningSound; }
uint8_t Smoking(const calib_conf& c) { return c.DSM.Smoking.WarningSound; }
uint8_t Phone(const calib_conf& c) { return c.DSM.Phone.WarningSound; }
uint8_t Headdown(const calib_conf& c) { return c.DSM.Headdown.WarningSound; }
uint8_t Seatbelt(const calib_conf& c) { return c.DSM.Seatbelt.WarningSound; }
uint8_t AbsenceSound(const calib_conf& c) { return c.Miscellaneous.absence_alarm_sound; }
uint8_t CameraBlockedSound(const calib_conf& c) { return c.Miscellaneous.cam_blk_sound; }

// Example: Drowsiness WarningSound 4 with language "ko/" takes `other`, "L/1000.wav", which
// becomes "/kora7/res/sound/WARN/ko/1000.wav". With "en/" it takes "en/hindi/1000.wav", which has
// no "L/" and is kept as written.
const WarningRow kWarningRows[] = {
    {SOUND_MSG_1000, Drowsiness, "ko/1002.wav", "1000.wav", "1001.wav", "en/hindi/1000.wav", "L/1000.wav"},
    {SOUND_MSG_1010, Drowsiness, "ko/1011.wav", "1010.wav", "1010.wav", "1010.wav", "1010.wav"},
    {SOUND_MSG_1020, Distraction, nullptr, "1020.wav", "1021.wav", "en/hindi/1020.wav", "L/1020.wav"},
    {SOUND_MSG_1025, Distraction, nullptr, "1025.wav", "1025.wav", "1025.wav", "1025.wav"},
    {SOUND_MSG_1030, Yawning, "ko/1032.wav", "1030.wav", "1031.wav", "en/hindi/1030.wav", "L/1030.wav"},
    {SOUND_MSG_2000, Smoking, nullptr, "2000.wav", "2001.wav", "en/hindi/2000.wav", "L/2000.wav"},
    {SOUND_MSG_2010, Phone, nullptr, "2010.wav", "2011.wav", "en/hindi/2010.wav", "L/2010.wav"},
    {SOUND_MSG_1021, Headdown, nullptr, "1020.wav", "1021.wav", "L/1021.wav", "L/1021.wav"},
    {SOUND_MSG_2020, Seatbelt, nullptr, "2020.wav", "2021.wav", "L/2020.wav", "L/2020.wav"},
};

// A sound chosen by a setting byte of its own; other values have no file.
struct OwnSettingRow {
  __sound_msg_id id;
  SettingByte setting;
  const char* fleet7;
  const char* sound1;
  const char* sound2;
  const char* sound3;
};

// Only bytes 1 to 3 name a file here. Any other byte leaves the id out of the table unless fleet
// format 7 is set.
const OwnSettingRow kOwnSettingRows[] = {
    {SOUND_MSG_0999, AbsenceSound, "ko/0997.wav", "0998.wav", "0997.wav", "ru/3010.wav"},
    {SOUND_MSG_9060, CameraBlockedSound, "ko/9061.wav", "9060.wav", "9061.wav", "ru/3000.wav"},
};

const __sound_msg_id kFixedWarnSounds[] = {SOUND_MSG_0001, SOUND_MSG_0010, SOUND_MSG_5050, SOUND_MSG_6020,
                                           SOUND_MSG_6040, SOUND_MSG_9000, SOUND_MSG_9010, SOUND_MSG_9050};
// These always go under "GUIDE/EN/", whatever `language` is.
const __sound_msg_id kGuideSounds[] = {SOUND_MSG_5000, SOUND_MSG_5010, SOUND_MSG_5020, SOUND_MSG_5030,
                                       SOUND_MSG_5040, SOUND_MSG_6000, SOUND_MSG_6010, SOUND_MSG_6030,
                                       SOUND_MSG_7000, SOUND_MSG_7010};

std::string WarnPath(const char* name, const std::string& language) {
  std::string piece(name);
  // `sizeof - 1` drops the terminator, so only the two characters "L/" are matched at the start.
  // `language` replaces them directly and should therefore end with "/".
  if (piece.compare(0, sizeof(kLanguageMark) - 1, kLanguageMark) == 0) {
    piece = language + piece.substr(sizeof(kLanguageMark) - 1);
  }
  return std::string(kSoundFolder) + kWarnFolder + piece;
}

std::string NumberedName(__sound_msg_id id) {
  char name[16];
  // `%04d` zero-pads, so an id value of 10 gives "0010.wav".
  std::snprintf(name, sizeof(name), "%04d.wav", static_cast<int>(id));
  return name;
}

}  // namespace

SoundFileTable::Table SoundFileTable::Build(const calib_conf& conf, const std::string& language) {
  const bool fleet7 = conf.Miscellaneous.FMSFormat == kFleetFormatKorean;
  Table table;
  for (const WarningRow& row : kWarningRows) {
    // Bytes 0, 3 and any unlisted value keep `other`, so every warning row gets a path even when
    // `IsEnabled` reports it off.
    const char* name = row.other;
    // A row with a null `fleet7` falls through to its byte even under fleet format 7.
    if (fleet7 && row.fleet7 != nullptr) {
      name = row.fleet7;
    } else {
      switch (row.warningSound(conf)) {
        case 1: name = row.sound1; break;
        case 2: name = row.sound2; break;
        // Only the exact folder "en/" gets the `sound4English` name. Any other language falls back
        // to `other`.
        case 4: name = language == "en/" ? row.sound4English : row.other; break;
        default: break;
      }
    }
    table[row.id] = WarnPath(name, language);
  }
  for (const OwnSettingRow& row : kOwnSettingRows) {
    const char* name = nullptr;
    // Under fleet format 7 the setting byte is not read at all.
    if (fleet7) {
      name = row.fleet7;
    } else {
      switch (row.setting(conf)) {
        case 1: name = row.sound1; break;
        case 2: name = row.sound2; break;
        case 3: name = row.sound3; break;
        default: break;
      }
    }
    if (name != nullptr) table[row.id] = WarnPath(name, language);
  }
  // Written after the rows, so these entries win if an id also appears in an earlier table.
  for (__sound_msg_id id : kFixedWarnSounds) {
    table[id] = std::string(kSoundFolder) + kWarnFolder + NumberedName(id);
  }
  for (__sound_msg_id id : kGuideSounds) {
    table[id] = std::string(kSoundFolder) + kGuideFolder + NumberedName(id);
  }
  return table;
}

// The first row whose id matches decides. A byte of 0 switches a warning off.
bool SoundFileTable::IsEnabled(const calib_conf& conf, __sound_msg_id id) {
  for (const WarningRow& row : kWarningRows) {
    if (row.id == id) return row.warningSound(conf) != 0;
  }
  for (const OwnSettingRow& row : kOwnSettingRows) {
    // Under fleet format 7 an own-setting sound is on whatever its byte.
    if (row.id == id) return conf.Miscellaneous.FMSFormat == kFleetFormatKorean || row.setting(conf) != 0;
  }
  // Ids found in no table count as on.
  return true;
}
