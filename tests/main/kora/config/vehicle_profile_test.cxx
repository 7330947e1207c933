// The vehicle profile import with its real peers: the simulated command
// executor running the installed openssl inside the test's root and
// namespaces. Profiles are encrypted at test time from small INI texts with
// openssl's "-k" form, as an operator's tool does.
#include "main/kora/config/vehicle_profile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "main/kora/config/config_manager.h"
#include "main/kora/system/log_save_manager.h"
#include "main/kora/config/profile_cipher.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/config/secret_settings.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_host_file.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;

// Is the profile's built-in pass phrase, so profiles encrypted with it open as long as no secrets
// file sets another.
constexpr char kPhrase[] = "T4r8q2w7k5X1B9C3P";
// Model 33 with "RU": a unit with a vehicle speed sensor.
constexpr char kVssSerial[] = "21030c410752550119";

// Single quotes make a root path with spaces reach openssl as one argument.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Counts as success only when the shell ran, exited normally and returned 0; failing to start or
// being killed by a signal counts as failure.
bool Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class VehicleProfileTest : public ::testing::Test {
 protected:
  // The namespace check comes first, then the executor that runs openssl, and only then the
  // manager, which starts on an already running peer.
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(executor.Start()) << executor.Output();
    ring.Init();  // every log line of the import also goes to the ring
    manager = std::make_unique<ConfigManager>();
    manager->Init();
  }

  void TearDown() override {
    // Nothing of the import is left behind, and the pass phrase is nowhere.
    for (const auto& entry : fs::directory_iterator(root.Path("/tmp"))) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find("vehicleprofile"), std::string::npos) << name;
      EXPECT_EQ(name.find("pass"), std::string::npos) << name;
    }
    ASSERT_TRUE(ring.ExtractFile("/.board/ring.txt"));
    // Both the built-in phrase and this test's own phrase must be absent from the ring, the
    // executor's log and every captured console line.
    for (const std::string& phrase : {std::string(kPhrase), mPhrase}) {
      EXPECT_EQ(ReadHostFile(root.Path("/.board/ring.txt")).find(phrase), std::string::npos);
      EXPECT_EQ(executor.Log().find(phrase), std::string::npos);
      EXPECT_EQ(mConsole.find(phrase), std::string::npos);
    }
    manager.reset();
    SaveImageManager::Destroy();
  }

  // Encrypts `ini` into the device path `profile` with the host's openssl.
  void Encrypt(const std::string& ini, const std::string& phrase = kPhrase,
               const std::string& profile = VehicleProfile::kDefaultPath) {
    // The plain text exists only while openssl runs; with -k the key is derived from the phrase,
    // and openssl's complaints are dropped.
    const std::string plain = root.Path("/.board/profile.ini");
    root.WriteFile("/.board/profile.ini", ini);
    ASSERT_TRUE(Shell("openssl aes-128-ecb -e -in " + Quote(plain) + " -out " + Quote(root.Path(profile)) + " -k " +
                    Quote(phrase) + " 2>/dev/null"));
    fs::remove(plain);
  }

  // Each import uses a fresh VehicleProfile over the shared manager and clock. Its console output
  // is added to mConsole for the phrase check in TearDown. With nullptr, VehicleProfile picks the
  // file, and the callers that pass nothing encrypt to kDefaultPath.
  bool Import(const char* path = nullptr) {
    StdoutCapture console;
    VehicleProfile profile(*manager, clock);
    const bool imported = profile.Import(path);
    mConsole += console.Text();
    return imported;
  }

  // The flash partitions' bytes.
  std::string Flash() const {
    std::string all;
    // All six partitions, mtd0 to mtd5, are joined, so a write to any of them changes the result.
    for (int i = 0; i <= 5; ++i) all += ReadHostFile(root.Path("/dev/mtd" + std::to_string(i)));
    return all;
  }

  // The settings as a fresh start loads them from flash.
  std::unique_ptr<ConfigManager> Reload() const {
    // A new manager reads only from flash, so a value seen here was saved and not only held in
    // memory.
    auto reloaded = std::make_unique<ConfigManager>();
    reloaded->Init();
    return reloaded;
  }

  calib_conf* conf() { return manager->GetCalibConf(); }

  TestRoot root;
  ExecutorProcess executor{root};
  LogSaveManager ring;
  FakeClock clock;
  std::unique_ptr<ConfigManager> manager;
  std::string mConsole;
  std::string mPhrase = kPhrase;
};

// Fields covered by profile keys are set away from their defaults first, plus sd_cid, which has no
// key. The import must reset the former and keep the latter.
TEST_F(VehicleProfileTest, OnlyAWorkingSpeedSetsEveryOtherKeyToItsDefault) {
  Encrypt("[DSM]\nworking_speed=3\n");
  conf()->CAN.Baudrate = 250000;
  conf()->Miscellaneous.Camerablock = 9;
  conf()->REQ_OPTION.r_format = true;
  conf()->TELTONIKA_MISCELLANEOUS.send_config = true;
  std::strcpy(conf()->SD_INFO.sd_cid, "card-7");
  ASSERT_TRUE(Import());

  const auto reloaded = Reload();
  // Saved as configured.
  EXPECT_EQ(+reloaded->GetCalibConf()->MAGIC & calib_conf::kConfiguredBits, calib_conf::kConfiguredBits);
  // The live record shows that the import applied the values, and the reloaded one shows that it
  // saved them.
  for (const calib_conf* c : {conf(), reloaded->GetCalibConf()}) {
    EXPECT_EQ(c->DSM.WorkingSpeed, 3);
    EXPECT_EQ(+c->CAN.Baudrate, 0);
    EXPECT_EQ(c->CAN.Speed.Type, 0);
    EXPECT_EQ(c->Miscellaneous.Camerablock, 1);
    EXPECT_EQ(c->Miscellaneous.limit_fillout, 160);
    EXPECT_EQ(c->DSM.FillOut, 40);
    EXPECT_EQ(c->DSM.FillOutSeatbelt, 10);  // no speed sensor, km/h
    EXPECT_EQ(c->DSM.Drowsiness.Enable, 0);
    EXPECT_EQ(c->Miscellaneous.powerOnSoundEn, 1);
    EXPECT_EQ(c->Miscellaneous.vclip_osd, 1);
    EXPECT_EQ(c->Miscellaneous.absence_save, 1);
    EXPECT_STREQ(c->Miscellaneous.vidori_uuid, "");
    EXPECT_STREQ(c->ETH.IP, "");
    EXPECT_STREQ(c->ETH.VODIVO_DATA_URI1, "http://192.0.2.10:10080/safety/drowsy");
    EXPECT_STREQ(c->ETH.VODIVO_IMG_URI2, "http://192.0.2.10:8088/Safety/imgFileSystem");
    EXPECT_EQ(c->REQ_OPTION.r_format, 0);
    EXPECT_EQ(c->TELTONIKA_MISCELLANEOUS.send_config, 0);
    // Fields without a key keep their values.
    EXPECT_STREQ(c->SD_INFO.sd_cid, "card-7");
  }
  EXPECT_NE(mConsole.find("Decode Ok /tmp/vehicleprofile.dat.ini"), std::string::npos);
}

TEST_F(VehicleProfileTest, FillOutsFollowTheImportedSpeedUnit) {
  struct Case {
    const char* serial;  // nullptr: the board's (no speed sensor)
    const char* ini;
    int fillOut;
    int seatbelt;
  };
  // No-sensor cases come first because WriteSerial changes the shared manager for every later
  // case. Without the sensor, the seat-belt fill-out follows the display unit (6 or 10) and its
  // key is ignored. With the sensor, the key is read (33), and without the key the value equals
  // the fill-out (25).
  const Case cases[] = {
      {nullptr, "[Speed]\ndisplay_type=1\n", 25, 6},
      {nullptr, "[Speed]\ndisplay_type=1\n[DSM]\nfillout_seatbelt=33\n", 25, 6},  // not read
      {nullptr, "[Speed]\ndisplay_type=0\n[DSM]\nfillout_seatbelt=33\n", 40, 10},
      {kVssSerial, "[Speed]\ndisplay_type=1\n", 25, 25},
      {kVssSerial, "[Speed]\ndisplay_type=0\n[DSM]\nfillout_seatbelt=33\nfillout_drow=12\n", 40, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    if (c.serial != nullptr) {
      ASSERT_TRUE(manager->WriteSerial(c.serial));
    }
    Encrypt(c.ini);
    ASSERT_TRUE(Import());
    EXPECT_EQ(conf()->DSM.FillOut, c.fillOut);
    EXPECT_EQ(conf()->DSM.FillOutHeaddown, c.fillOut);
    // The drowsiness fill-out follows the common fill-out unless the text sets fillout_drow, as
    // only the last case does (12).
    EXPECT_EQ(conf()->DSM.FillOutDrow, std::strstr(c.ini, "fillout_drow") ? 12 : c.fillOut);
    EXPECT_EQ(conf()->DSM.FillOutSeatbelt, c.seatbelt);
  }
}

TEST_F(VehicleProfileTest, RenamedAndDerivedFields) {
  struct Case {
    const char* ini;
    bool sendConfig;
  };
  // fms_format 6 turns send_config on and 5 leaves it off. absence_vibration lands in
  // drow_vibration and absence_sound in absence_alarm_sound.
  for (const Case& c : {Case{"[miscellaneous]\nfms_format=6\nabsence_vibration=2\nabsence_sound=3\n", true},
                        Case{"[miscellaneous]\nfms_format=5\nabsence_vibration=2\nabsence_sound=3\n", false}}) {
    SCOPED_TRACE(c.ini);
    // r_format is set before each import and must be cleared by both.
    conf()->REQ_OPTION.r_format = true;
    Encrypt(c.ini);
    ASSERT_TRUE(Import());
    EXPECT_EQ(conf()->TELTONIKA_MISCELLANEOUS.send_config, c.sendConfig);
    EXPECT_EQ(conf()->REQ_OPTION.r_format, 0);
    EXPECT_EQ(conf()->Miscellaneous.drow_vibration, 2);
    EXPECT_EQ(conf()->Miscellaneous.absence_alarm_sound, 3);
  }
}

TEST_F(VehicleProfileTest, TextsAreCutToTheirFieldAndNumbersToTheirWidth) {
  const std::string ip(40, '7');
  // The 40-character ip must be cut to 31 characters plus the terminator. fmsport 70000 needs more
  // than 16 bits. evt_snap keeps its sign. left.active=5 becomes 1.
  Encrypt("[ETH]\nip=" + ip + "\nftppw=ftp-secret\nfmsport=70000\n[ZUNA_LINK]\nevt_snap=-2\n[Vehicle]\n"
          "left.active=5\nspeed.type=300\n");
  ASSERT_TRUE(Import());
  EXPECT_EQ(std::string(conf()->ETH.IP), ip.substr(0, 31));
  EXPECT_STREQ(conf()->ETH.FTPPW, "ftp-secret");
  EXPECT_EQ(+conf()->ETH.FMSIPORT, 70000);
  EXPECT_EQ(+conf()->ZUNA_LINK.evt_snap, -2);
  EXPECT_EQ(conf()->CAN.Left.Active, 1);
  // Only the low byte of 300 is kept: 300 & 0xFF is 44.
  EXPECT_EQ(conf()->CAN.Speed.Type, 300 & 0xFF);
  // The decrypted text (FTP password) is gone.
  EXPECT_FALSE(root.Exists(VehicleProfile::kPlainPath));
}

// A wrong key, a damaged or plain file and an empty one are refused: record
// and flash stay as they were, also with a plain file left by an earlier
// import lying in /tmp.
TEST_F(VehicleProfileTest, UndecryptableProfilesChangeNothing) {
  struct Case {
    const char* name;
    const char* expectLine;
  };
  // Each case sets up its files in order. The stale plain-file cases also check that an earlier
  // decrypted text at kPlainPath is removed and not read. Empty and missing files fail at stat,
  // before any decryption.
  const Case cases[] = {
      {"wrong phrase", "decode conf fail"},
      {"wrong phrase, stale plain file", "decode conf fail"},
      {"plain INI", "decode conf fail"},
      {"garbage", "decode conf fail"},
      {"empty", "stat fail"},
      {"missing, stale plain file", "stat fail"},
  };
  // The configuration is stored once before the cases, so each case compares against flash that
  // already holds it.
  ASSERT_TRUE(manager->WriteConfiguration(false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    // rfind with position 0 is a prefix test.
    if (name.rfind("wrong phrase", 0) == 0) Encrypt("[DSM]\nworking_speed=7\n", "another-phrase");
    if (name.find("stale plain file") != std::string::npos) root.WriteFile(VehicleProfile::kPlainPath, "[DSM]\nworking_speed=7\n");
    if (name == "plain INI") root.WriteFile(VehicleProfile::kDefaultPath, "[DSM]\nworking_speed=7\n");
    if (name == "garbage") root.WriteFile(VehicleProfile::kDefaultPath, std::string(64, '\x5a'));
    if (name == "empty") root.WriteFile(VehicleProfile::kDefaultPath, "");
    if (name.rfind("missing", 0) == 0) fs::remove(root.Path(VehicleProfile::kDefaultPath));
    // The snapshots are taken per case after its files are set up, and the whole record is
    // compared byte for byte.
    const calib_conf before = *conf();
    const std::string flash = Flash();
    LogCapture log;
    EXPECT_FALSE(Import());
    EXPECT_TRUE(log.Contains(c.expectLine));
    EXPECT_EQ(std::memcmp(&before, conf(), sizeof(before)), 0);
    EXPECT_EQ(Flash(), flash);
    EXPECT_FALSE(root.Exists(VehicleProfile::kPlainPath));
  }
  // openssl's own words come back on the console.
  EXPECT_NE(mConsole.find("cmd bad decrypt"), std::string::npos) << mConsole;
  EXPECT_NE(mConsole.find("cmd bad magic number"), std::string::npos) << mConsole;
}

TEST_F(VehicleProfileTest, PassphraseComesFromTheSecretsFile) {
  // The changed phrase is also kept in mPhrase, so TearDown looks for it in the logs and console.
  mPhrase = "Changed-Phrase-42";
  root.WriteFile(SecretSettings::kPath, "[vehicle_profile]\npassphrase=" + mPhrase + "\n");
  EXPECT_EQ(SecretSettings::VehicleProfilePassphrase(), mPhrase);
  Encrypt("[DSM]\nworking_speed=4\n", mPhrase);
  ASSERT_TRUE(Import());
  EXPECT_EQ(conf()->DSM.WorkingSpeed, 4);
  // The built-in phrase no longer opens profiles.
  Encrypt("[DSM]\nworking_speed=5\n", kPhrase);
  // A profile made with the built-in phrase is refused now, and the working speed from the first
  // import stays.
  EXPECT_FALSE(Import());
  EXPECT_EQ(conf()->DSM.WorkingSpeed, 4);
}

TEST_F(VehicleProfileTest, ConfigManagerImportsAReceivedFile) {
  Encrypt("[DSM]\nsound_level=2\n[DVR]\ntimezone=Europe/Berlin\n", kPhrase, "/tmp/vehicle_rcv");
  // A writable array is passed because ReadConfigurationFromSD takes a non-const char pointer.
  char path[] = "/tmp/vehicle_rcv";
  StdoutCapture console;
  EXPECT_TRUE(manager->ReadConfigurationFromSD(path));
  mConsole += console.Text();
  EXPECT_EQ(conf()->DSM.SoundLevel, 2);
  EXPECT_STREQ(conf()->Timezone, "Europe/Berlin");
  fs::remove(root.Path("/tmp/vehicle_rcv"));
}

// The cipher's encryption is the format the "-k" form reads.
TEST_F(VehicleProfileTest, CipherEncryptsWhatOpensslDecryptsWithThePhrase) {
  root.WriteFile("/mnt/sdcard/export.ini", "[DSM]\nworking_speed=2\n");
  StdoutCapture console;
  // Output of ProfileCipher must decrypt with the host's openssl -d -k and the same phrase back to
  // the exact input bytes.
  const ProfileCipher::Result result = ProfileCipher::Encrypt("/mnt/sdcard/export.ini", "/mnt/sdcard/export.dat", kPhrase);
  mConsole += console.Text();
  ASSERT_TRUE(result.ok);
  const std::string out = root.Path("/mnt/sdcard/export.out");
  ASSERT_TRUE(Shell("openssl aes-128-ecb -d -in " + Quote(root.Path("/mnt/sdcard/export.dat")) + " -out " + Quote(out) +
                  " -k " + Quote(kPhrase) + " 2>/dev/null"));
  EXPECT_EQ(ReadHostFile(out), "[DSM]\nworking_speed=2\n");
}

}  // namespace
