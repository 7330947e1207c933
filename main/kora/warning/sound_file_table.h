// The device paths of the warning and guide sounds, chosen by the settings:
// each warning's WarningSound byte, the fleet format, the absence and
// camera-blocked sound bytes and the language folder. A path is
// "/kora7/res/sound/", then "WARN/" or "GUIDE/", then for some sounds a
// sub-folder, then a four-digit name and ".wav". Guide sounds always lie in
// "GUIDE/EN/", whatever the language.
#ifndef MAIN_KORA_SOUND_FILE_TABLE_H_
#define MAIN_KORA_SOUND_FILE_TABLE_H_

#include <map>
#include <string>

#include "main/kora/config/calib_conf.h"
#include "main/kora/warning/notify_types.h"

class SoundFileTable {
 public:
  using Table = std::map<__sound_msg_id, std::string>;

  // Every sound that has a file under these settings; `language` is the
  // language folder ("en/", "ko/" ...). A sound whose setting names no file
  // is left out.
  static Table Build(const calib_conf& conf, const std::string& language);

  // Whether the settings switch a sound on: a warning sound by its
  // warning's WarningSound byte, the absence and camera-blocked sounds by
  // their own bytes (always with fleet format 7); every other sound is on.
  static bool IsEnabled(const calib_conf& conf, __sound_msg_id id);
};

#endif  // MAIN_KORA_SOUND_FILE_TABLE_H_
