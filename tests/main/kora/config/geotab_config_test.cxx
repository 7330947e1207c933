// The Geotab configuration text: the produced text against a golden copy
// and an independent Python check of keys, order and kinds; what a received
// text changes; and the exchange through ConfigManager over a board root's
// flash.
#include "main/kora/config/geotab_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "main/kora/config/calib_conf_fields.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/display/save_image_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_host_file.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

namespace {

// The independent checker's verdict on a text.
std::string PythonCheck(const std::string& text) {
  // Writes the text to a file made by mkstemp, which replaces the XXXXXX in path in place, so the
  // same name feeds the script's stdin and the later unlink. The script's whole output is read
  // through popen and its trailing newlines are stripped, so a passing text yields exactly "ok".
  // If popen fails the result is empty, and an empty result fails every comparison with "ok".
  char path[] = "/tmp/kora7-geotab.XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  const std::string command = TestPaths::Source("tests/main/kora/config/geotab_keys.py") + " < " + path;
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while (pipe != nullptr && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  if (pipe != nullptr) pclose(pipe);
  // The file is removed only after pclose, once the script has finished reading it.
  unlink(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Sets fields in the DSM, DVR and Miscellaneous groups and the Timezone member, covering text,
// bool, small and wide integer fields and a nested object, so the golden text carries each kind of
// value.
calib_conf Fixture() {
  calib_conf record;
  std::strcpy(record.Timezone, "Europe/Berlin");
  record.DSM.TestMode = true;
  record.DSM.CalibrationRange = 120000;
  record.DSM.drow_vibration_on = 1500;
  record.DSM.Seatbelt.DriverPos = 2;
  record.DVR.Osd = true;
  record.Miscellaneous.speed_limit = 90;
  record.Miscellaneous.Snapshot_yawn = true;
  record.Miscellaneous.absence_alarm_sound = 3;
  return record;
}

// Forms the dotted name used in the expected set: group.object.key for a field inside a nested
// object, group.key otherwise, e.g. "DSM.Yawning.Sensitivity" and "DSM.HWSwitchLock".
std::string Key(const CalibField& field) {
  return std::string(field.group) + "." + (field.object != nullptr ? std::string(field.object) + "." : "") + field.key;
}

// Compared byte for byte with the golden file, so any change of key order, spacing or number
// formatting fails here. The Python script then checks keys, order and kinds without relying on
// that file.
TEST(GeotabConfigTest, TextOfAFixtureRecordIsTheGoldenOne) {
  const std::string text = GeotabConfig::Make(Fixture());
  EXPECT_EQ(text, ReadHostFile(TestPaths::Source("tests/main/kora/config/golden/geotab_config.json")));
  EXPECT_EQ(PythonCheck(text), "ok");
}

// Getting the text and setting it again changes exactly the fields the
// exchange resets or forces.
TEST(GeotabConfigTest, GetThenSetChangesOnlyTheResetFields) {
  // Each field below is set to a value other than the one the exchange forces, so every reset
  // shows up as a change. Speed.Type, Noface_enable, Headdown.Enable and absence_working_speed are
  // set too, but they must survive the round trip unchanged.
  calib_conf record = Fixture();
  record.Speed.Type = 1;
  record.DSM.HWSwitchLock = true;
  record.DSM.Noface_enable = 2;
  record.DSM.WorkingSpeedHeaddown = 2;
  record.DSM.FillOutHeaddown = 50;
  record.DSM.WorkingSpeedSeatbelt = 3;
  record.DSM.FillOutSeatbelt = 51;
  record.DSM.Yawning.Sensitivity = 3;
  record.DSM.Seatbelt.Vibration = 1;
  record.DSM.Headdown.Enable = 0;
  record.Miscellaneous.absence_save = false;
  record.Miscellaneous.absence_alarm = 0;
  record.Miscellaneous.absence_working_speed = 77;
  calib_conf applied = record;
  // applied starts as a copy of record, so only what Apply writes can differ between the two.
  ASSERT_TRUE(GeotabConfig::Apply(GeotabConfig::Make(record).c_str(), &applied));

  std::set<std::string> changed;
  for (const CalibField& field : CalibFields()) {
    // Text fields compare as strings and every other kind as numbers. The loop walks the same
    // table that drives the exchange, so a field added to the table is covered without changing
    // this loop.
    const bool same = field.kind == CalibKind::Text ? CalibFields::Text(record, field) == CalibFields::Text(applied, field)
                                                    : CalibFields::Number(record, field) == CalibFields::Number(applied, field);
    if (!same) changed.insert(Key(field));
  }
  const std::set<std::string> expected = {
      "DSM.HWSwitchLock",       "DSM.WorkingSpeedHeaddown",      "DSM.FillOutHeaddown",
      "DSM.WorkingSpeedSeatbelt", "DSM.FillOutSeatbelt",         "DSM.Yawning.Sensitivity",
      "DSM.Seatbelt.Vibration", "Miscellaneous.absence_save",   "Miscellaneous.absence_alarm",
  };
  // Equal sets mean that no field outside the list changed and that every listed one did.
  EXPECT_EQ(changed, expected);
  EXPECT_EQ(applied.DSM.HWSwitchLock, 0);
  EXPECT_EQ(applied.DSM.WorkingSpeedHeaddown, 6);
  EXPECT_EQ(applied.DSM.FillOutHeaddown, 25);  // mph
  EXPECT_EQ(applied.DSM.WorkingSpeedSeatbelt, 10);
  EXPECT_EQ(applied.DSM.FillOutSeatbelt, 6);
  EXPECT_EQ(applied.DSM.Yawning.Sensitivity, 2);
  EXPECT_EQ(applied.DSM.Seatbelt.Vibration, 0);
  EXPECT_EQ(applied.Miscellaneous.absence_save, 1);
  EXPECT_EQ(applied.Miscellaneous.absence_alarm, 2);
  // Bytes outside the table (reserved) are untouched too.
  calib_conf expectedRecord = record;
  expectedRecord.DSM.HWSwitchLock = false;
  expectedRecord.DSM.WorkingSpeedHeaddown = 6;
  expectedRecord.DSM.FillOutHeaddown = 25;
  expectedRecord.DSM.WorkingSpeedSeatbelt = 10;
  expectedRecord.DSM.FillOutSeatbelt = 6;
  expectedRecord.DSM.Yawning.Sensitivity = 2;
  expectedRecord.DSM.Seatbelt.Vibration = 0;
  expectedRecord.Miscellaneous.absence_save = true;
  expectedRecord.Miscellaneous.absence_alarm = 2;
  EXPECT_EQ(std::memcmp(&expectedRecord, &applied, sizeof(applied)), 0);
}

// The longest values of every exchanged field and a zone name of invalid
// UTF-8: serialising does not throw and fits the back-end's buffer.
TEST(GeotabConfigTest, WorstCaseTextFitsTheBuffer) {
  // Fills every field with its longest decimal form: 255 for U8 (three digits), SHRT_MIN "-32768"
  // for I16, INT_MIN "-2147483648" for I32, and false for Bool. Text fields are skipped; only
  // Timezone is filled, below.
  calib_conf record;
  for (const CalibField& field : CalibFields()) {
    switch (field.kind) {
      case CalibKind::U8: CalibFields::SetNumber(&record, field, 255); break;
      case CalibKind::I16: CalibFields::SetNumber(&record, field, SHRT_MIN); break;
      case CalibKind::I32: CalibFields::SetNumber(&record, field, INT_MIN); break;
      case CalibKind::Bool: CalibFields::SetNumber(&record, field, 0); break;  // "false" is the longer
      case CalibKind::Text: break;
    }
  }
  std::memset(record.Timezone, 0xC3, 31);  // lead bytes without continuation
  // Terminating at index 31 relies on Timezone holding at least 32 bytes.
  record.Timezone[31] = '\0';
  std::string text;
  // Invalid UTF-8 must not make the serialiser throw. The last check expects the bad bytes to come
  // out as the replacement character U+FFFD, encoded EF BF BD, at least once.
  ASSERT_NO_THROW(text = GeotabConfig::Make(record));
  // Puts the byte count into the test report.
  RecordProperty("worst_case_bytes", static_cast<int>(text.size()));
  // A fixed upper bound on the worst-case text.
  EXPECT_LT(text.size(), 2400u);
  EXPECT_EQ(PythonCheck(text), "ok");
  EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);

  TestRoot root;
  ConfigManager manager;
  // The record is copied into the manager directly, so the manager serialises exactly the worst
  // case built above. TestRoot gives it a board root to work in.
  std::memcpy(static_cast<void*>(manager.GetCalibConf()), &record, sizeof(record));
  std::vector<char> buffer(ConfigManager::kGeotabBufferSize, '\0');
  // Given a kGeotabBufferSize buffer, the one-argument form must write the same text that
  // GeotabConfig::Make produces.
  manager.GetGeotabConfig(buffer.data());
  EXPECT_EQ(std::string(buffer.data()), text);
  // A buffer too small for text and terminator stays untouched.
  std::vector<char> small(100, '\0');
  manager.GetGeotabConfig(small.data(), small.size());
  EXPECT_EQ(small, std::vector<char>(100, '\0'));
  // Called at the end of each test here that builds a ConfigManager, as the fixture below does in
  // TearDown.
  SaveImageManager::Destroy();
}

// Each test gets a board root, a manager initialised over it, and a configuration already written
// to flash by SetUp, so Flash() and the reload checks start from a saved record. root is declared
// before manager and so outlives it; TearDown also releases the manager before
// SaveImageManager::Destroy.
class GeotabExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_unique<ConfigManager>();
    manager->Init();
    ASSERT_TRUE(manager->WriteConfiguration(false));
  }
  void TearDown() override {
    manager.reset();
    SaveImageManager::Destroy();
  }

  // SetGeotabConfig takes a nul-terminated char pointer, so the text is copied into a writable
  // buffer and a terminator is appended.
  bool Set(const std::string& text) {
    std::vector<char> json(text.begin(), text.end());
    json.push_back('\0');
    return manager->SetGeotabConfig(json.data());
  }

  // Concatenates the files /dev/mtd0 to /dev/mtd5 under the root, so one comparison catches a
  // write to any of the six partitions.
  std::string Flash() const {
    std::string all;
    for (int i = 0; i <= 5; ++i) all += ReadHostFile(root.Path("/dev/mtd" + std::to_string(i)));
    return all;
  }

  calib_conf* conf() { return manager->GetCalibConf(); }

  TestRoot root;
  std::unique_ptr<ConfigManager> manager;
};

// An object with no groups leaves HWSwitchLock as it was, although a present DSM group resets it,
// yet the record is still saved: a second manager initialised from flash sees SoundLevel 1.
TEST_F(GeotabExchangeTest, EmptyObjectSavesTheRecordUnchanged) {
  conf()->DSM.HWSwitchLock = true;
  conf()->DSM.SoundLevel = 1;
  const calib_conf before = *conf();
  EXPECT_TRUE(Set("{}"));
  EXPECT_EQ(std::memcmp(&before, conf(), sizeof(before)), 0);
  ConfigManager reloaded;
  reloaded.Init();
  EXPECT_EQ(reloaded.GetCalibConf()->DSM.SoundLevel, 1);
  SaveImageManager::Destroy();
}

TEST_F(GeotabExchangeTest, TextsThatAreNoObjectChangeNothing) {
  conf()->DSM.SoundLevel = 1;
  const calib_conf before = *conf();
  const std::string flash = Flash();
  // Covers a non-object, a bare word, empty text, null, a string, a truncated object and an object
  // followed by another value. Each must print "Read Fail ", leave the record alone and write
  // nothing to any partition.
  for (const char* text : {"[1]", "x", "", "null", "\"DSM\"", "{\"DSM\":", "{} {}"}) {
    SCOPED_TRACE(text);
    StdoutCapture console;
    EXPECT_FALSE(Set(text));
    EXPECT_EQ(console.Text(), "Read Fail \n");
    EXPECT_EQ(std::memcmp(&before, conf(), sizeof(before)), 0);
    EXPECT_EQ(Flash(), flash);
  }
  StdoutCapture console;
  // A null pointer is refused as well; the capture keeps its output off the console.
  EXPECT_FALSE(manager->SetGeotabConfig(nullptr));
}

TEST_F(GeotabExchangeTest, ReceivedValuesAndDefaults) {
  std::strcpy(conf()->Timezone, "America/Argentina/Buenos_Aires");
  // RecordPreTime is absent from the DVR object and comes out as 15.
  ASSERT_TRUE(Set(R"({"DVR":{"Timezone":"UTC","Osd":true}})"));
  EXPECT_STREQ(conf()->Timezone, "UTC");
  EXPECT_EQ(conf()->DVR.Osd, 1);
  EXPECT_EQ(conf()->DVR.RecordPreTime, 15);

  LogCapture log;
  conf()->DSM.SoundLevel = 1;
  // A SoundLevel of the wrong JSON type is not kept at 1 but set to 4, and the mismatch is logged.
  // A CalibrationRange of 70000 survives, so that field holds more than 16 bits.
  ASSERT_TRUE(Set(R"({"DSM":{"SoundLevel":true,"CalibrationRange":70000}})"));
  EXPECT_EQ(conf()->DSM.SoundLevel, 4);
  // Unary plus turns the field into a plain integer value for EXPECT_EQ, which binds its arguments
  // by reference.
  EXPECT_EQ(+conf()->DSM.CalibrationRange, 70000);
  EXPECT_TRUE(log.Contains("Is not Value Type Int SoundLevel"));
}

TEST_F(GeotabExchangeTest, MissingGroupsAndObjects) {
  conf()->DSM.HWSwitchLock = true;
  // A message without DSM leaves HWSwitchLock set. A DSM or Miscellaneous value that is not an
  // object counts as missing too.
  ASSERT_TRUE(Set(R"({"DVR":{}})"));
  EXPECT_EQ(conf()->DSM.HWSwitchLock, 1);
  ASSERT_TRUE(Set(R"({"DSM":5,"Miscellaneous":[]})"));  // not objects: missing
  EXPECT_EQ(conf()->DSM.HWSwitchLock, 1);

  conf()->DSM.Drowsiness = {0, 0, 0, 0};
  conf()->DSM.Yawning = {0, 0, 0, 0};
  conf()->DSM.Seatbelt = {1, 1, 1, 0};
  // Once DSM is an object, HWSwitchLock resets to 0. Warnings that are absent or are not objects
  // (Drowsiness, Yawning, Smoking) take Enable, Vibration and WarningSound 1 and Sensitivity 2.
  // The partial Phone object keeps the key it was given and defaults the rest. The absent Seatbelt
  // takes 0 for its switches and DriverPos 1.
  ASSERT_TRUE(Set(R"({"DSM":{"Phone":{"Enable":0},"Smoking":7}})"));
  EXPECT_EQ(conf()->DSM.HWSwitchLock, 0);
  const CalibWarning& drowsiness = conf()->DSM.Drowsiness;
  EXPECT_EQ(drowsiness.Enable, 1);
  EXPECT_EQ(drowsiness.Vibration, 1);
  EXPECT_EQ(drowsiness.WarningSound, 1);
  EXPECT_EQ(drowsiness.Sensitivity, 2);
  EXPECT_EQ(conf()->DSM.Phone.Enable, 0);
  EXPECT_EQ(conf()->DSM.Phone.Sensitivity, 2);
  EXPECT_EQ(conf()->DSM.Smoking.Enable, 1);
  EXPECT_EQ(conf()->DSM.Yawning.Enable, 1);
  EXPECT_EQ(conf()->DSM.Yawning.Sensitivity, 2);
  EXPECT_EQ(conf()->DSM.Seatbelt.Enable, 0);
  EXPECT_EQ(conf()->DSM.Seatbelt.WarningSound, 0);
  EXPECT_EQ(conf()->DSM.Seatbelt.Vibration, 0);
  EXPECT_EQ(conf()->DSM.Seatbelt.DriverPos, 1);
}

TEST_F(GeotabExchangeTest, AbsenceTakeOver) {
  // With Noface_enable 2 in DSM and an empty Miscellaneous object, absence_save becomes 1 and
  // absence_alarm 2.
  ASSERT_TRUE(Set(R"({"DSM":{"Noface_enable":2},"Miscellaneous":{}})"));
  EXPECT_EQ(conf()->Miscellaneous.absence_save, 1);
  EXPECT_EQ(conf()->Miscellaneous.absence_alarm, 2);
  // An absence_alarm sent together with absence_save is kept as given.
  ASSERT_TRUE(Set(R"({"Miscellaneous":{"absence_save":true,"absence_alarm":3}})"));
  EXPECT_EQ(conf()->Miscellaneous.absence_alarm, 3);
  // When absence_save is sent without absence_alarm, the alarm becomes 0 and cam_blk_sound and
  // InformationDisplay become 1.
  ASSERT_TRUE(Set(R"({"Miscellaneous":{"absence_save":true}})"));
  EXPECT_EQ(conf()->Miscellaneous.absence_alarm, 0);
  EXPECT_EQ(conf()->Miscellaneous.cam_blk_sound, 1);
  EXPECT_EQ(conf()->Miscellaneous.InformationDisplay, 1);
}

}  // namespace
