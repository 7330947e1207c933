// The sound file table: which file each sound plays under each setting, and
// that the board root holds every file the table can name.
#include "main/kora/warning/sound_file_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "tests/support/test_root.h"

namespace {

// Prefix of every warning file, and the folder that the language folder and file names in the
// cases are added to.
constexpr char kWarn[] = "/kora7/res/sound/WARN/";
// Guide sounds sit under this fixed English folder, whatever language Build is given.
constexpr char kGuide[] = "/kora7/res/sound/GUIDE/EN/";

// Sets the WarningSound byte of every DSM warning, seat belt included, to one value.
void SetWarningSounds(calib_conf* conf, uint8_t value) {
  CalibDsm& d = conf->DSM;
  for (CalibWarning* w : {&d.Drowsiness, &d.Distraction, &d.Yawning, &d.Smoking, &d.Phone, &d.Headdown}) {
    w->WarningSound = value;
  }
  d.Seatbelt.WarningSound = value;
}

// warningSound goes to every warning's byte, language is the folder passed to Build, and
// fleetFormat goes to FMSFormat.
struct WarningCase {
  uint8_t warningSound;
  const char* language;
  uint8_t fleetFormat;
  // Files of 1000, 1010, 1020, 1025, 1030, 2000, 2010, 1021, 2020 below WARN/.
  std::vector<std::string> files;
};

// The order here must match the order of files in each WarningCase, because the test pairs them by
// index.
const __sound_msg_id kWarningIds[] = {SOUND_MSG_1000, SOUND_MSG_1010, SOUND_MSG_1020, SOUND_MSG_1025, SOUND_MSG_1030,
                                      SOUND_MSG_2000, SOUND_MSG_2010, SOUND_MSG_1021, SOUND_MSG_2020};

// Under setting 4 with "en/", most spoken files move under en/hindi/ while 1021 and 2020 use en/
// alone. With "ko/", all of them use ko/. Settings 9 and 0 fall back to the language folder. Only
// 1010 and 1025 keep the bare WARN/ name outside format 7.
const WarningCase kWarningCases[] = {
    {1, "en/", 0, {"1000.wav", "1010.wav", "1020.wav", "1025.wav", "1030.wav", "2000.wav", "2010.wav", "1020.wav",
                   "2020.wav"}},
    {2, "en/", 0, {"1001.wav", "1010.wav", "1021.wav", "1025.wav", "1031.wav", "2001.wav", "2011.wav", "1021.wav",
                   "2021.wav"}},
    {4, "en/", 0, {"en/hindi/1000.wav", "1010.wav", "en/hindi/1020.wav", "1025.wav", "en/hindi/1030.wav",
                   "en/hindi/2000.wav", "en/hindi/2010.wav", "en/1021.wav", "en/2020.wav"}},
    {4, "ko/", 0, {"ko/1000.wav", "1010.wav", "ko/1020.wav", "1025.wav", "ko/1030.wav", "ko/2000.wav",
                   "ko/2010.wav", "ko/1021.wav", "ko/2020.wav"}},
    {9, "en/", 0, {"en/1000.wav", "1010.wav", "en/1020.wav", "1025.wav", "en/1030.wav", "en/2000.wav",
                   "en/2010.wav", "en/1021.wav", "en/2020.wav"}},
    {0, "ru/", 0, {"ru/1000.wav", "1010.wav", "ru/1020.wav", "1025.wav", "ru/1030.wav", "ru/2000.wav",
                   "ru/2010.wav", "ru/1021.wav", "ru/2020.wav"}},
    // Fleet format 7 changes drowsiness and yawning only.
    {1, "en/", 7, {"ko/1002.wav", "ko/1011.wav", "1020.wav", "1025.wav", "ko/1032.wav", "2000.wav", "2010.wav",
                   "1020.wav", "2020.wav"}},
    {4, "en/", 7, {"ko/1002.wav", "ko/1011.wav", "en/hindi/1020.wav", "1025.wav", "ko/1032.wav",
                   "en/hindi/2000.wav", "en/hindi/2010.wav", "en/1021.wav", "en/2020.wav"}},
};

// Each case builds from a fresh conf. The ASSERT stops the test at the first id missing from the
// table.
TEST(SoundFileTableTest, WarningSoundsBySettingLanguageAndFleetFormat) {
  for (const WarningCase& c : kWarningCases) {
    calib_conf conf;
    SetWarningSounds(&conf, c.warningSound);
    conf.Miscellaneous.FMSFormat = c.fleetFormat;
    const SoundFileTable::Table table = SoundFileTable::Build(conf, c.language);
    for (size_t i = 0; i < c.files.size(); ++i) {
      const auto found = table.find(kWarningIds[i]);
      ASSERT_NE(found, table.end()) << kWarningIds[i];
      EXPECT_EQ(found->second, kWarn + c.files[i])
          << "id " << kWarningIds[i] << " WarningSound " << int(c.warningSound) << " " << c.language << " format "
          << int(c.fleetFormat);
    }
  }
}

// Only Headdown is 2, and SOUND_MSG_1021 gives 1021.wav instead of the 1020.wav it gets under
// setting 1, while SOUND_MSG_1020 keeps 1020.wav. So each id reads its own warning's byte, not one
// shared value.
TEST(SoundFileTableTest, EachWarningFollowsItsOwnByte) {
  calib_conf conf;
  SetWarningSounds(&conf, 1);
  conf.DSM.Headdown.WarningSound = 2;
  conf.DSM.Drowsiness.WarningSound = 4;
  const SoundFileTable::Table table = SoundFileTable::Build(conf, "en/");
  EXPECT_EQ(table.at(SOUND_MSG_1000), std::string(kWarn) + "en/hindi/1000.wav");
  EXPECT_EQ(table.at(SOUND_MSG_1020), std::string(kWarn) + "1020.wav");
  EXPECT_EQ(table.at(SOUND_MSG_1021), std::string(kWarn) + "1021.wav");
}

// The same value goes to both settings. Setting 3 expects ru/ files although Build is given "ko/",
// so these two ignore the language folder. Under format 7 they use ko/ files for any setting, 0
// included.
TEST(SoundFileTableTest, AbsenceAndCameraBlockedByTheirOwnSettings) {
  struct Case {
    uint8_t fleetFormat;
    uint8_t setting;
    // A null entry means the id must be absent from the table, not mapped to an empty path.
    const char* absence;  // null: no file
    const char* blocked;
  };
  const Case cases[] = {
      {0, 1, "0998.wav", "9060.wav"},       {0, 2, "0997.wav", "9061.wav"},
      {0, 3, "ru/3010.wav", "ru/3000.wav"}, {0, 0, nullptr, nullptr},
      {0, 4, nullptr, nullptr},             {0, 255, nullptr, nullptr},
      {7, 0, "ko/0997.wav", "ko/9061.wav"}, {7, 3, "ko/0997.wav", "ko/9061.wav"},
  };
  for (const Case& c : cases) {
    calib_conf conf;
    conf.Miscellaneous.FMSFormat = c.fleetFormat;
    conf.Miscellaneous.absence_alarm_sound = c.setting;
    conf.Miscellaneous.cam_blk_sound = c.setting;
    const SoundFileTable::Table table = SoundFileTable::Build(conf, "ko/");
    // Pairs each id with its expected file so one loop checks both settings.
    for (const auto& [id, file] : {std::make_pair(SOUND_MSG_0999, c.absence), std::make_pair(SOUND_MSG_9060, c.blocked)}) {
      const auto found = table.find(id);
      if (file == nullptr) {
        EXPECT_EQ(found, table.end()) << id << " setting " << int(c.setting);
      } else {
        ASSERT_NE(found, table.end()) << id << " setting " << int(c.setting);
        EXPECT_EQ(found->second, kWarn + std::string(file));
      }
    }
  }
}

// A default conf and "ru/" still give the fixed WARN files and the GUIDE/EN files.
TEST(SoundFileTableTest, FixedAndGuideSoundsWhateverTheLanguage) {
  calib_conf conf;
  const SoundFileTable::Table table = SoundFileTable::Build(conf, "ru/");
  EXPECT_EQ(table.at(SOUND_MSG_0001), std::string(kWarn) + "0001.wav");
  EXPECT_EQ(table.at(SOUND_MSG_0010), std::string(kWarn) + "0010.wav");
  EXPECT_EQ(table.at(SOUND_MSG_9050), std::string(kWarn) + "9050.wav");
  for (__sound_msg_id id : {SOUND_MSG_5000, SOUND_MSG_5010, SOUND_MSG_5020, SOUND_MSG_5030, SOUND_MSG_5040,
                            SOUND_MSG_6000, SOUND_MSG_6010, SOUND_MSG_6030, SOUND_MSG_7000, SOUND_MSG_7010}) {
    // The expected file name is the id's integer value followed by ".wav".
    EXPECT_EQ(table.at(id), kGuide + std::to_string(id) + ".wav");
  }
}

// Drowsiness at 0 switches off both 1000 and 1010, so both follow that byte. Absence at 0 switches
// off 0999 until format 7 switches it on. 9050 needs no setting.
TEST(SoundFileTableTest, WhichSoundsTheSettingsSwitchOn) {
  calib_conf conf;
  SetWarningSounds(&conf, 1);
  conf.DSM.Drowsiness.WarningSound = 0;
  conf.Miscellaneous.absence_alarm_sound = 0;
  conf.Miscellaneous.cam_blk_sound = 2;
  EXPECT_FALSE(SoundFileTable::IsEnabled(conf, SOUND_MSG_1000));
  EXPECT_FALSE(SoundFileTable::IsEnabled(conf, SOUND_MSG_1010));
  EXPECT_TRUE(SoundFileTable::IsEnabled(conf, SOUND_MSG_1020));
  EXPECT_FALSE(SoundFileTable::IsEnabled(conf, SOUND_MSG_0999));
  EXPECT_TRUE(SoundFileTable::IsEnabled(conf, SOUND_MSG_9060));
  EXPECT_TRUE(SoundFileTable::IsEnabled(conf, SOUND_MSG_9050));
  conf.Miscellaneous.FMSFormat = 7;
  EXPECT_TRUE(SoundFileTable::IsEnabled(conf, SOUND_MSG_0999));
  EXPECT_FALSE(SoundFileTable::IsEnabled(conf, SOUND_MSG_1000));
}

// The board root's sound generator writes every file any setting can name.
TEST(SoundFileTableTest, TheBoardRootHoldsEveryFileTheTableCanName) {
  // Builds the table for every combination of fleet format, setting value and language index,
  // collecting paths in a set to drop repeats.
  TestRoot root;
  std::set<std::string> paths;
  for (uint8_t fleetFormat : {0, 7}) {
    for (uint8_t value : {0, 1, 2, 3, 4, 5, 255}) {
      for (int language = 0; language <= 10; ++language) {
        calib_conf conf;
        conf.Miscellaneous.FMSFormat = fleetFormat;
        SetWarningSounds(&conf, value);
        conf.Miscellaneous.absence_alarm_sound = value;
        conf.Miscellaneous.cam_blk_sound = value;
        const std::string folder =
            ConfigManager::GetLangSoundPath(static_cast<MISCELLANEOUS::LANGUAGE>(language));
        for (const auto& entry : SoundFileTable::Build(conf, folder)) paths.insert(entry.second);
      }
    }
  }
  // Guards the check below: an empty or tiny set would let the existence loop pass with nothing
  // checked.
  EXPECT_GT(paths.size(), 100u);
  // Each path is looked up under the test root, where the board's sound files are written.
  for (const std::string& path : paths) EXPECT_TRUE(root.Exists(path)) << path;
}

}  // namespace
