// ConfigManager over the flash partition files of a board root: serial
// number, working speeds, loading and saving, locking and the flash-busy
// guard.
#include "main/kora/config/config_manager.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/config/config_dump.h"
#include "main/kora/config/config_json.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/log_sink.h"
#include "main/kora/display/save_image_manager.h"
#include "platform/mtd_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_host_file.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_bound.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// {0x21, 3, 12, 'A', 7, 'R', 'U', 1, 25}: model 33, Russian variant.
constexpr char kVssSerial[] = "21030c410752550119";
// The same with model 37 and "KR".
constexpr char kPlainSerial[] = "25030c41074b520119";

// Erased flash reads as 0xff bytes, so this is what a fully erased partition of the given size
// looks like.
std::string Erased(size_t size) { return std::string(size, '\xff'); }

std::string Golden(const std::string& name) { return ReadHostFile(TestPaths::Source("tests/main/kora/config/golden/" + name)); }

// Calls a function for every log message (on the logging thread).
class LogHook : public LogSink {
 public:
  // Attaches itself as a log sink on construction and detaches on destruction, so the hook sees
  // only messages logged while it exists.
  explicit LogHook(std::function<void(const std::string&)> hook) : mHook(std::move(hook)) {
    DeviceDebug::AttachSink(this);
  }
  ~LogHook() override { DeviceDebug::DetachSink(this); }
  void WriteLog(const char* message) override { mHook(message); }

 private:
  std::function<void(const std::string&)> mHook;
};

// Holds the first flash access whose log line starts with `prefix`, on the
// thread doing it, until Release (or a bound, should the test be stuck).
class FlashStall {
 public:
  explicit FlashStall(std::string prefix)
      : mPrefix(std::move(prefix)), mHook([this](const std::string& message) { OnLog(message); }) {}
  // Lets any held access go before the members are destroyed, so a thread blocked in OnLog does
  // not wait on a destroyed condition variable.
  ~FlashStall() { Release(); }
  // Waits until an access is held.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mMutex);
    // Bounded by WaitBound, so a test whose access never happens fails rather than hanging.
    return mChanged.wait_for(lock, WaitBound(), [this] { return mHeld; });
  }
  bool Held() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeld;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mLetGo = true;
    }
    mChanged.notify_all();
  }

 private:
  void OnLog(const std::string& message) {
    // rfind at position 0 checks whether the message starts with the prefix. The exchange makes
    // only the first matching message block; later ones pass through even while that one is held.
    if (message.rfind(mPrefix, 0) != 0 || mOnce.exchange(true)) return;
    std::unique_lock<std::mutex> lock(mMutex);
    mHeld = true;
    mChanged.notify_all();
    // Blocks the thread that called WriteLog until Release or the bound, keeping the flash access
    // that logged this line in progress.
    mChanged.wait_for(lock, WaitBound(), [this] { return mLetGo; });
    // Cleared after the wait, so Held tells whether the access is still being held back.
    mHeld = false;
  }

  const std::string mPrefix;
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mHeld = false;
  bool mLetGo = false;
  std::atomic<bool> mOnce{false};
  LogHook mHook;  // last: detached before the rest goes
};

class ConfigManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // -1 turns the power-cut countdown off, as the save lambda below does after each save.
    // Together with the other two calls, this keeps MtdDevice settings and the SaveImageManager
    // singleton from carrying over into the next test.
    MtdDevice::CutPowerAfter(-1);
    MtdDevice::SetStandInEraseSize(0);
    SaveImageManager::Destroy();
  }

  // Stores a serial record as the factory would.
  void StoreSerial(const std::string& text) {
    std::string record = text;
    // The record is stored with its terminating NUL, and the size passed includes it.
    record.push_back('\0');
    MTDCtrl mtd;
    ASSERT_TRUE(mtd.MTDWriteSerial(reinterpret_cast<unsigned char*>(&record[0]), static_cast<int>(record.size())));
  }

  void StoreConfig(const std::string& text) {
    std::string record = text;
    record.push_back('\0');
    MTDCtrl mtd;
    ASSERT_TRUE(mtd.MTDWriteConfig(reinterpret_cast<unsigned char*>(&record[0]), static_cast<int>(record.size())));
  }

  // A manager started as at power-on over the root's flash.
  std::unique_ptr<ConfigManager> Start() {
    // Init loads the serial and the settings from the root's flash. The root starts with
    // kPlainSerial stored, as the erased-configuration test shows.
    auto manager = std::make_unique<ConfigManager>();
    EXPECT_TRUE(manager->Init());
    return manager;
  }

  // The manager with a serial (written to flash) and the given speed unit.
  std::unique_ptr<ConfigManager> WithSerial(const char* serial, uint8_t unit = 0) {
    // No Init: WriteSerial stores the serial to flash and sets the live one, and the speed unit is
    // set directly in the live record.
    auto manager = std::make_unique<ConfigManager>();
    EXPECT_TRUE(manager->WriteSerial(serial));
    manager->GetCalibConf()->Speed.Type = unit;
    return manager;
  }

  // The board root whose files, such as /dev/mtd1 for the serial and /dev/mtd3 for the settings,
  // the manager reads and writes.
  TestRoot root;
};

TEST_F(ConfigManagerTest, CalcWorkingSpeedByUnitCodeAndKind) {
  struct Case {
    bool vss;
    uint8_t unit;
    int code;
    int kind;
    uint8_t fillOut;  // of the kind (FillOutDrow for kind 1 ...)
    int expected;
  };
  // Some traced rows: with vss and unit 0, code 1 gives 15; unit 1 gives 16 and unit 2 gives 10.
  // Code 8 returns the kind's fill-out, converted only for unit 1 (40→64, 55→89). Code 0 and kind
  // 8 give 0. Without vss, the seat belt (kind 7) has lower speeds: code 1 gives 10 (6 for unit
  // 2), and code 8 gives 10 whatever the fill-out.
  const Case cases[] = {
      {true, 0, 1, 0, 40, 15},   {true, 1, 1, 0, 40, 16},   {true, 2, 1, 0, 40, 10},   {true, 1, 8, 1, 40, 64},
      {true, 1, 8, 1, 55, 89},   {true, 0, 8, 1, 40, 40},   {true, 2, 8, 1, 33, 33},   {true, 0, 12, 0, 40, 40},
      {true, 1, 12, 0, 40, 48},  {true, 2, 12, 0, 40, 30},  {true, 0, 0, 3, 40, 0},    {true, 1, 0, 3, 40, 0},
      {true, 0, 7, 0, 40, 60},   {true, 1, 7, 0, 40, 64},   {true, 2, 7, 0, 40, 40},   {true, 0, 8, 8, 40, 0},
      {true, 0, 1, 7, 40, 15},   {true, 0, 8, 7, 50, 50},   {false, 0, 1, 7, 40, 10},  {false, 1, 1, 7, 40, 10},
      {false, 2, 1, 7, 40, 6},   {false, 0, 8, 7, 50, 10},  {false, 1, 8, 7, 50, 10},  {false, 2, 8, 7, 50, 10},
      {false, 0, 2, 7, 40, 20},  {false, 0, 1, 1, 40, 15},
  };
  auto vss = WithSerial(kVssSerial);
  auto plain = WithSerial(kPlainSerial);
  ASSERT_TRUE(vss->IsVSS());
  ASSERT_FALSE(plain->IsVSS());
  for (const Case& c : cases) {
    ConfigManager& m = c.vss ? *vss : *plain;
    calib_conf* conf = m.GetCalibConf();
    conf->Speed.Type = c.unit;
    uint8_t* fillOuts[] = {&conf->DSM.FillOut,      &conf->DSM.FillOutDrow,  &conf->DSM.FillOutDist,
                           &conf->DSM.FillOutYawn,  &conf->DSM.FillOutPhone, &conf->DSM.FillOutSmoke,
                           &conf->DSM.FillOutHeaddown, &conf->DSM.FillOutSeatbelt};
    // Kind 8 is past the seat belt and has no fill-out field, so nothing is set for it.
    if (c.kind <= 7) *fillOuts[c.kind] = c.fillOut;
    EXPECT_EQ(m.CalcWorkingSpeed(c.code, static_cast<KORA_WORKING_SPEED_DETAIL>(c.kind)), c.expected)
        << "vss " << c.vss << " unit " << int(c.unit) << " code " << c.code << " kind " << c.kind;
  }
}

TEST_F(ConfigManagerTest, SetWarnSpeedKeepsTheSeatBeltLowWithoutSensor) {
  auto vss = WithSerial(kVssSerial);
  auto plain = WithSerial(kPlainSerial);
  // WORKING_SPEED_ALL sets every kind. Without vss the seat belt keeps 10, while a vss unit takes
  // the 30 there too.
  vss->SetWarnSpeed(30, WORKING_SPEED_ALL);
  plain->SetWarnSpeed(30, WORKING_SPEED_ALL);
  for (int kind = 0; kind < 7; ++kind) {
    EXPECT_EQ(plain->GetWarnSpeed(static_cast<KORA_WORKING_SPEED_DETAIL>(kind)), 30);
  }
  EXPECT_EQ(plain->GetWarnSpeed(WORKING_SPEED_SEATBELT), 10);
  EXPECT_EQ(vss->GetWarnSpeed(WORKING_SPEED_SEATBELT), 30);
  plain->SetWarnSpeed(25, WORKING_SPEED_PHONE);
  EXPECT_EQ(plain->GetWarnSpeed(WORKING_SPEED_PHONE), 25);
  // Kind 8 is out of range: the set is ignored and the get gives 0, and GetDetectSpeed keeps the
  // 30 from the ALL setting.
  plain->SetWarnSpeed(99, static_cast<KORA_WORKING_SPEED_DETAIL>(8));
  EXPECT_EQ(plain->GetWarnSpeed(static_cast<KORA_WORKING_SPEED_DETAIL>(8)), 0);
  EXPECT_EQ(plain->GetDetectSpeed(), 30);
}

TEST_F(ConfigManagerTest, SerialModelAndVariant) {
  struct Case {
    const char* serial;
    int model;
    bool vss;
  };
  // The model comes from the first serial byte, and first bytes not recognised, like the empty
  // serial, give 32. VSS needs both a VSS model and the variant of kVssSerial; model 33 with the
  // KR variant is not VSS.
  const Case cases[] = {
      {"20030c410752550119", 32, false}, {"21030c410752550119", 33, true},  {"28030c410752550119", 40, true},
      {"29030c410752550119", 32, false}, {"25030c410752550119", 37, false}, {"26030c410752550119", 33, true},
      {"22030c410752550119", 32, false}, {"21030c41074b520119", 33, false}, {"", 32, false},
  };
  ConfigManager m;
  for (const Case& c : cases) {
    ASSERT_TRUE(m.WriteSerial(c.serial)) << c.serial;
    EXPECT_EQ(m.SerialModel(), c.model) << c.serial;
    EXPECT_EQ(m.IsVSS(), c.vss) << c.serial;
  }
}

TEST_F(ConfigManagerTest, SerialFormatStringAndBytes) {
  ConfigManager m;
  ASSERT_TRUE(m.WriteSerial(kVssSerial));
  char text[ConfigManager::kSerialFormatSize];
  EXPECT_STREQ(m.GetSerialFormatString(text), "210312A7RU0125");
  unsigned char bytes[ConfigManager::kSerialBytes];
  m.GetSerialBytes(bytes);
  const unsigned char expected[] = {0x21, 3, 12, 'A', 7, 'R', 'U', 1, 25};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof(expected)), 0);

  // The longest printable form fits its buffer exactly (ASan watches).
  ASSERT_TRUE(m.WriteSerial("ffffffffffffffffff"));
  // A heap buffer of exactly kSerialFormatSize, so writing even one byte past the 20 characters
  // and the terminator is caught.
  auto heap = std::make_unique<unsigned char[]>(ConfigManager::kSerialFormatSize);
  const char* longest = m.GetSerialFormatString(heap.get());
  EXPECT_EQ(std::strlen(longest), 20u);
  EXPECT_STREQ(longest, "FF255255\xff" "255\xff\xff" "255255");

  // Model codes up to 9 get a leading zero, others are upper-case hex.
  ASSERT_TRUE(m.WriteSerial("0a0b0c410752550119"));
  EXPECT_STREQ(m.GetSerialFormatString(text), "A1112A7RU0125");
  // A short serial leaves the missing bytes at 0, which format as zeros.
  ASSERT_TRUE(m.WriteSerial("09"));
  EXPECT_EQ(std::string(m.GetSerialFormatString(text)), "090000");
  // Non-hexadecimal characters count as 0; a lone last digit is one digit.
  ASSERT_TRUE(m.WriteSerial("zz1g3"));
  m.GetSerialBytes(bytes);
  // "zz" gives 0x00, "1g" gives 0x10, and the lone "3" gives 0x03.
  const unsigned char odd[] = {0x00, 0x10, 0x03, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, odd, sizeof(odd)), 0);
}

TEST_F(ConfigManagerTest, SetSerialBytesStoresLowerCaseHexThatReadsBack) {
  auto m = std::make_unique<ConfigManager>();
  unsigned char bytes[] = {0x21, 3, 12, 'A', 7, 'R', 'U', 1, 25};
  ASSERT_TRUE(m->SetSerialBytes(bytes, 9));
  EXPECT_EQ(m->GetSerial(), kVssSerial);
  auto fresh = std::make_unique<ConfigManager>();
  // A fresh manager reads the serial back from flash, which shows SetSerialBytes stored it there.
  EXPECT_TRUE(fresh->ReadSerial());
  EXPECT_EQ(fresh->GetSerial(), kVssSerial);
  unsigned char ten[10] = {};
  // Ten bytes make 20 hex characters, more than the 18 a serial allows, so the call is refused.
  EXPECT_FALSE(m->SetSerialBytes(ten, 10));  // 20 characters
  EXPECT_EQ(fresh->GetSerial(), kVssSerial);
}

TEST_F(ConfigManagerTest, RefusedOrUnchangedSerialErasesNothing) {
  ConfigManager m;
  ASSERT_TRUE(m.WriteSerial(kVssSerial));
  const std::string before = root.ReadFile("/dev/mtd1");
  struct Case {
    const char* serial;
    bool result;
    bool message;
  };
  // Rewriting the stored serial succeeds without touching flash. A bad character, 19 characters,
  // or spaces are refused with the message, and the live serial stays as it was.
  const Case cases[] = {
      {kVssSerial, true, false},
      {"21030c41-752550119", false, true},
      {"21030c4107525501190", false, true},  // 19 characters
      {"21 30", false, true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    StdoutCapture out;
    EXPECT_EQ(m.WriteSerial(c.serial), c.result) << c.serial;
    EXPECT_EQ(out.Text().find("[ERR][config_manager.cxx:") != std::string::npos &&
                  out.Text().find("] SerialNumber Err\n") != std::string::npos,
              c.message)
        << out.Text();
    // No erase happens in any case, and after the loop the partition bytes are unchanged.
    EXPECT_FALSE(log.Contains("erasing")) << c.serial;
  }
  EXPECT_EQ(root.ReadFile("/dev/mtd1"), before);
  EXPECT_EQ(m.GetSerial(), kVssSerial);
}

TEST_F(ConfigManagerTest, ReadSerialTakesEighteenValidCharacters) {
  struct Case {
    const char* stored;  // nullptr: erased partition
    bool result;
    const char* serial;
  };
  // Only the first 18 characters are taken, so a trailing "AB" is ignored. A bad character fails
  // with the message and leaves the serial empty, an empty record succeeds with an empty serial,
  // and an erased partition fails without the message.
  const Case cases[] = {
      {"21030c410752550119AB", true, kVssSerial},
      {kPlainSerial, true, kPlainSerial},
      {"2103-c410752550119", false, ""},
      {"", true, ""},
      {nullptr, false, ""},
  };
  for (const Case& c : cases) {
    if (c.stored != nullptr) {
      StoreSerial(c.stored);
    } else {
      root.WriteFile("/dev/mtd1", Erased(0x10000));
    }
    ConfigManager m;
    StdoutCapture out;
    EXPECT_EQ(m.ReadSerial(), c.result) << (c.stored ? c.stored : "erased");
    EXPECT_EQ(m.GetSerial(), c.serial);
    EXPECT_EQ(out.Text().find("SerialNumber Err") != std::string::npos, !c.result && c.stored != nullptr);
  }
}

TEST_F(ConfigManagerTest, UnreadableSerialAreaIsUnknownNotAbsent) {
  struct Case {
    const char* name;
    std::function<void()> lay;
    bool unknown;
  };
  // Erased or all-damaged flash is a known absence of a serial. A missing node, a node that is not
  // an MTD device, or a file shorter than one slot leaves the serial unknown.
  const Case cases[] = {
      {"erased", [&] { root.WriteFile("/dev/mtd1", Erased(0x10000)); }, false},
      {"every copy damaged", [&] { root.WriteFile("/dev/mtd1", std::string(0x10000, '\x11')); }, false},
      {"node missing", [] {}, true},
      {"not an MTD device", [&] { ASSERT_EQ(symlink("/dev/null", root.Path("/dev/mtd1").c_str()), 0); }, true},
      {"shorter than a slot", [&] { root.WriteFile("/dev/mtd1", "\x04"); }, true},
  };
  for (const Case& c : cases) {
    // The node is removed first, so each case lays out its own node from nothing.
    unlink(root.Path("/dev/mtd1").c_str());
    c.lay();
    auto m = Start();
    EXPECT_EQ(m->GetSerial(), "") << c.name;
    EXPECT_EQ(m->IsSerialUnknown(), c.unknown) << c.name;
  }
  root.WriteFile("/dev/mtd1", Erased(0x10000));
  StoreSerial(kPlainSerial);
  EXPECT_FALSE(Start()->IsSerialUnknown());
}

TEST_F(ConfigManagerTest, ResetSerialErasesFlashButKeepsTheLiveSerial) {
  auto m = Start();
  StdoutCapture out;
  // The whole 64 KiB partition is erased, but the running manager keeps its serial, and only the
  // next start comes up with an empty one.
  EXPECT_TRUE(m->ResetSerial());
  EXPECT_NE(out.Text().find("] Erase Serial\n"), std::string::npos);
  EXPECT_EQ(root.ReadFile("/dev/mtd1"), Erased(0x10000));
  EXPECT_EQ(m->GetSerial(), kPlainSerial);
  EXPECT_EQ(Start()->GetSerial(), "");
}

TEST_F(ConfigManagerTest, LanguageFolders) {
  // Languages 10 and 11 have no folder of their own and use "en/".
  const char* folders[] = {"en/", "ko/", "zh/", "es/", "ja/", "pt/", "ru/", "he/", "fr/", "th/", "en/", "en/"};
  for (int language = 0; language < 12; ++language) {
    EXPECT_EQ(ConfigManager::GetLangSoundPath(static_cast<MISCELLANEOUS::LANGUAGE>(language)), folders[language]);
  }
  ConfigManager m;
  m.GetCalibConf()->Miscellaneous.language = 6;
  EXPECT_EQ(m.GetLangSoundPath(), "ru/");
}

TEST_F(ConfigManagerTest, ErasedConfigurationRunsOnConstructorDefaults) {
  LogCapture log;
  auto m = Start();
  EXPECT_EQ(m->GetSerial(), kPlainSerial);
  // With the settings partition erased, the constructor's values are in use; these differ from the
  // empty-object parse, which gives 6 and "usb0".
  EXPECT_EQ(m->GetCalibConf()->DSM.WorkingSpeed, 5);
  EXPECT_STREQ(m->GetCalibConf()->VSTREAM.NIC, "eth0");
  EXPECT_EQ(m->GetDetectSpeedType(), DSM::SINGLE_WORKING_SPEED);
  EXPECT_EQ(m->GetDetectSpeed(), 40);  // code 5 in km/h
  EXPECT_EQ(m->GetWarnSpeed(WORKING_SPEED_SEATBELT), 10);
  EXPECT_EQ(m->GetCalibYawLeft(), 35);
  EXPECT_EQ(m->GetCalibYawRight(), 35);
  EXPECT_EQ(m->GetCalibPitchUp(), 20);
  EXPECT_EQ(m->GetCalibPitchDown(), -10);
  EXPECT_EQ(m->GetCalibRollMin(), -10);
  EXPECT_EQ(m->GetCalibRollMax(), 10);
  EXPECT_EQ(m->GetSoundLevel(), 4);
  EXPECT_EQ(m->GetCalibConf()->DSM.Headdown.Enable, 1);  // model 37
  EXPECT_TRUE(log.Contains("Flash data find at /dev/mtd1 : 00/08\n"));
}

TEST_F(ConfigManagerTest, SavedSettingsComeBackAtTheNextStart) {
  auto m = Start();
  calib_conf* conf = m->GetCalibConf();
  conf->DSM.SoundLevel = 2;
  // WorkingSpeedType 1 selects per-kind speeds. The speed codes are converted to km/h as the
  // trailing comments show, e.g. code 2 gives 20.
  conf->DSM.WorkingSpeedType = 1;
  conf->DSM.WorkingSpeedDrow = 2;   // 20
  conf->DSM.WorkingSpeedDist = 3;   // 25
  conf->DSM.WorkingSpeedYawn = 4;   // 30
  conf->DSM.WorkingSpeedPhone = 1;  // 15
  conf->DSM.WorkingSpeedSmoke = 7;  // 60
  std::strcpy(conf->ETH.FTPID, "driver");
  // The text is written with the configured bits set, but the live record keeps its MAGIC.
  ASSERT_TRUE(m->WriteConfiguration(false));
  // The configured bits reach the live record only with the next load.
  EXPECT_EQ(m->GetCalibMagic() & calib_conf::kConfiguredBits, 0);

  auto next = Start();
  EXPECT_EQ(next->GetCalibMagic() & calib_conf::kConfiguredBits, calib_conf::kConfiguredBits);
  EXPECT_EQ(next->GetCalibConf()->DSM.SoundLevel, 2);
  EXPECT_EQ(next->GetSoundLevel(), 2);
  EXPECT_STREQ(next->GetCalibConf()->ETH.FTPID, "driver");
  EXPECT_EQ(next->GetDetectSpeedType(), DSM::DETAIL_WORKING_SPEED);
  EXPECT_EQ(next->GetWarnSpeed(WORKING_SPEED_DROWSINESS), 20);
  EXPECT_EQ(next->GetWarnSpeed(WORKING_SPEED_DISTRACTION), 25);
  EXPECT_EQ(next->GetWarnSpeed(WORKING_SPEED_YAWNING), 30);
  EXPECT_EQ(next->GetWarnSpeed(WORKING_SPEED_PHONE), 15);
  EXPECT_EQ(next->GetWarnSpeed(WORKING_SPEED_SMOKING), 60);
  EXPECT_EQ(next->GetWarnSpeed(WORKING_SPEED_SEATBELT), 10);
  EXPECT_EQ(next->GetWarnSpeed(WORKING_SPEED_HEADDOWN), 0);  // not set on this path
  EXPECT_EQ(next->GetDetectSpeed(), 15);
  // After a load the record runs on the text's values.
  EXPECT_STREQ(next->GetCalibConf()->VSTREAM.NIC, "eth0");
  EXPECT_STREQ(next->GetCalibConf()->VSTREAM.SCOPE_NM, "NVT");
}

// Two power cuts in a row, at every pair of steps: one during a save, one
// during the first save after the box came back. The start after the second
// cut has the second save's value or the value the box came back with, never
// the one from before the first save.
TEST_F(ConfigManagerTest, TwoPowerCutsInARowNeverBringBackAnOlderSetting) {
  // Each outer round restores this image, so every first cut starts from the same flash contents.
  const std::string earlier = Golden("mtd3_earlier_version.bin");  // sound level 4
  constexpr int kBefore = 4;
  constexpr int kFirst = 2;
  constexpr int kSecond = 1;
  // The settings' part of a start (as Init loads them).
  const auto start = [] {
    auto manager = std::make_unique<ConfigManager>();
    EXPECT_TRUE(manager->ReadConfiguration());
    return manager;
  };
  const auto level = [](ConfigManager* m) { return static_cast<int>(m->GetCalibConf()->DSM.SoundLevel); };
  // Saves `value` with the power cut after `steps` erases and writes;
  // whether the save went through.
  const auto save = [](ConfigManager* m, int value, int64_t steps) {
    m->GetCalibConf()->DSM.SoundLevel = static_cast<uint8_t>(value);
    // The power is cut after the given number of erase and write steps; the cut is turned off
    // again before returning, so later starts read the flash normally.
    MtdDevice::CutPowerAfter(steps);
    const bool saved = m->WriteConfiguration(false);
    MtdDevice::CutPowerAfter(-1);
    return saved;
  };
  int fellBackToTheFirst = 0;
  bool firstSaved = false;
  // The first save is cut after 0, 1, 2, … steps until a save goes through; since that round cut
  // nothing, the loop ends there.
  for (int64_t first = 0; !firstSaved; ++first) {
    ASSERT_LT(first, 1000) << "the first save never finished";
    root.WriteFile("/dev/mtd3", earlier);
    firstSaved = save(start().get(), kFirst, first);
    const int cameBackWith = level(start().get());
    // After a cut first save, the start sees either the old value or the first save's value, never
    // anything else.
    ASSERT_TRUE(cameBackWith == kBefore || cameBackWith == kFirst) << cameBackWith;
    // The flash as that start left it, for each cut of the second save.
    const std::string cameBackTo = root.ReadFile("/dev/mtd3");
    bool secondSaved = false;
    for (int64_t second = 0; !secondSaved; ++second) {
      ASSERT_LT(second, 1000) << "the second save never finished";
      // Each second cut starts from the flash as the restart after the first cut left it, which
      // may differ from what the cut left if that start changed the flash.
      root.WriteFile("/dev/mtd3", cameBackTo);
      auto running = start();
      ASSERT_EQ(level(running.get()), cameBackWith);
      secondSaved = save(running.get(), kSecond, second);
      const int after = level(start().get());
      ASSERT_TRUE(after == kSecond || after == cameBackWith)
          << "cut after " << first << " steps of the first save and " << second
          << " of the second: came back with " << cameBackWith << ", then read " << after;
      // This counts the cases where the first save's value survived a cut second save. The final
      // check needs at least one such case, so the loops must really reach the fall-back to a
      // newer copy.
      if (cameBackWith == kFirst && after == kFirst) ++fellBackToTheFirst;
    }
  }
  EXPECT_GT(fellBackToTheFirst, 0) << "no second cut fell back to a first save's value";
}

TEST_F(ConfigManagerTest, TestModeZeroesTheWorkingSpeeds) {
  // TestMode forces a single working speed of 0, even though the text asks for per-kind speeds.
  // Only the seat belt keeps its 10.
  StoreConfig(R"({"DSM":{"TestMode":true,"WorkingSpeedType":1}})");
  auto m = Start();
  EXPECT_EQ(m->GetDetectSpeedType(), DSM::SINGLE_WORKING_SPEED);
  EXPECT_EQ(m->GetDetectSpeed(), 0);
  EXPECT_EQ(m->GetWarnSpeed(WORKING_SPEED_PHONE), 0);
  EXPECT_EQ(m->GetWarnSpeed(WORKING_SPEED_SEATBELT), 10);
}

TEST_F(ConfigManagerTest, HeadDownDetectionOnlyOnModel37) {
  StoreConfig(R"({"DSM":{"Headdown":{"Enable":1}}})");
  struct Case {
    const char* serial;
    uint8_t enable;
  };
  // Only the model-37 serial keeps the stored Headdown enable. Other models and the empty serial
  // get 0 at Init.
  const Case cases[] = {{kPlainSerial, 1}, {"23030c41074b520119", 0}, {"2a030c41074b520119", 0}, {"", 0}};
  for (const Case& c : cases) {
    StoreSerial(c.serial);
    EXPECT_EQ(Start()->GetCalibConf()->DSM.Headdown.Enable, c.enable) << c.serial;
  }
}

TEST_F(ConfigManagerTest, BrokenTextKeepsTheDefaults) {
  // The missing closing brace makes the text unreadable. The manager logs the error and keeps the
  // constructor's values (SoundLevel 4, WorkingSpeed 5), not the absent-group values.
  StoreConfig(R"({"DSM":{"SoundLevel":1})");
  StdoutCapture out;
  auto m = Start();
  EXPECT_NE(out.Text().find("] parse json error !!!\n"), std::string::npos) << out.Text();
  EXPECT_EQ(m->GetCalibConf()->DSM.SoundLevel, 4);
  EXPECT_EQ(m->GetCalibConf()->DSM.WorkingSpeed, 5);
}

TEST_F(ConfigManagerTest, FactoryResetOnAVssUnit) {
  StoreSerial(kVssSerial);
  auto m = Start();
  std::strcpy(m->GetCalibConf()->ETH.IP, "172.16.0.9");
  m->GetCalibConf()->DSM.SoundLevel = 1;
  ASSERT_TRUE(m->WriteConfiguration(false));
  // The reset writes the reset text to flash and puts the constructor's record back in memory at
  // once, so the values set above are gone from both.
  ASSERT_TRUE(m->WriteConfiguration(true));
  // At once in memory: the constructor's defaults.
  EXPECT_STREQ(m->GetCalibConf()->ETH.IP, "10.0.0.18");
  EXPECT_EQ(m->GetCalibConf()->DSM.Seatbelt.Enable, 1);

  auto next = Start();
  const calib_conf* conf = next->GetCalibConf();
  // The next start loads the vss reset text: fixed network addresses, FMS on, seat belt off, the
  // default sound level, and no configured bits.
  EXPECT_STREQ(conf->ETH.IP, "192.168.1.5");
  EXPECT_STREQ(conf->ETH.GATEWAY, "192.168.1.1");
  EXPECT_STREQ(conf->ETH.FMSIIP, "192.168.1.99");
  EXPECT_TRUE(conf->ETH.FMS);
  EXPECT_EQ(conf->DSM.Seatbelt.Enable, 0);
  EXPECT_EQ(conf->DSM.Seatbelt.WarningSound, 0);
  EXPECT_EQ(conf->DSM.Seatbelt.Vibration, 0);
  EXPECT_EQ(conf->DSM.SoundLevel, 4);
  EXPECT_EQ(next->GetCalibMagic() & calib_conf::kConfiguredBits, 0);
}

TEST_F(ConfigManagerTest, ResetGazeErasesTheGazePartition) {
  unsigned char gaze[] = "{}";
  MTDCtrl mtd;
  ASSERT_TRUE(mtd.MTDWriteGaze(gaze, 3));
  ConfigManager m;
  StdoutCapture out;
  EXPECT_TRUE(m.ResetGaze());
  EXPECT_NE(out.Text().find("] Erase Gaze\n"), std::string::npos);
  EXPECT_EQ(root.ReadFile("/dev/mtd4"), Erased(0x10000));
}

TEST_F(ConfigManagerTest, OversizeTextIsSavedWithoutItsMissingValues) {
  auto m = Start();
  calib_conf* conf = m->GetCalibConf();
  // Long texts push the full text past the flash record's payload limit, so the save has to fall
  // back to the short text without missing values.
  std::memset(conf->SD_INFO.sd_cid, 'C', 31);
  std::memset(conf->ETH.NTP_URL, 'n', 127);
  std::memset(conf->ETH.FTPID, 'i', 31);
  std::memset(conf->ETH.FTPPW, 'p', 31);
  std::string full;
  ASSERT_TRUE(m->MakeJson(full, false));
  ASSERT_GT(full.size() + 1, MTDCtrl::kRecordPayloadLimit);
  calib_conf expected;
  // The record that parsing the full text gives; the stored short text must load to the same
  // bytes.
  ASSERT_TRUE(m->ParseJson(full, &expected));

  ASSERT_TRUE(m->WriteConfiguration(false));
  MTDCtrl mtd;
  std::vector<unsigned char> stored(MTDCtrl::kRecordSlotSize);
  int length = 0;
  ASSERT_TRUE(mtd.MTDReadConfig(stored.data(), length));
  EXPECT_LE(length, static_cast<int>(MTDCtrl::kRecordPayloadLimit));

  auto next = Start();
  calib_conf loaded = *next->GetCalibConf();
  // Init applies the model rule on top of the load.
  loaded.DSM.Headdown.Enable = expected.DSM.Headdown.Enable;
  EXPECT_EQ(std::memcmp(&loaded, &expected, sizeof(loaded)), 0);
  EXPECT_EQ(std::string(next->GetCalibConf()->SD_INFO.sd_cid), std::string(31, 'C'));
}

TEST_F(ConfigManagerTest, TextThatCannotFitIsRefusedAndFlashKept) {
  auto m = Start();
  // A first save leaves a valid record on flash, and the refused save below must leave it byte for
  // byte.
  ASSERT_TRUE(m->WriteConfiguration(false));
  const std::string before = root.ReadFile("/dev/mtd3");
  calib_conf* conf = m->GetCalibConf();
  // Every text field full of control characters: each becomes \u00XX.
  const std::pair<char*, size_t> texts[] = {
      {conf->Miscellaneous.vidori_uuid, 32}, {conf->Timezone, 32},          {conf->ETH.IP, 32},
      {conf->ETH.NETMASK, 32},               {conf->ETH.GATEWAY, 32},       {conf->ETH.FMSIIP, 32},
      {conf->ETH.FTPIP, 32},                 {conf->ETH.FTPID, 32},         {conf->ETH.FTPPW, 32},
      {conf->ETH.VODIVO_DATA_URI1, 64},      {conf->ETH.VODIVO_DATA_URI2, 64}, {conf->ETH.VODIVO_IMG_URI1, 64},
      {conf->ETH.VODIVO_IMG_URI2, 64},       {conf->ETH.NTP_URL, 128},      {conf->VSTREAM.NIC, 32},
      {conf->VSTREAM.URI, 128},              {conf->VSTREAM.URI2, 128},     {conf->VSTREAM.ASSM, 32},
      {conf->VSTREAM.MODEL, 32},             {conf->VSTREAM.SCOPE_NM, 64},  {conf->VSTREAM.SCOPE_PF, 64},
      {conf->VSTREAM.SCOPE_LC, 128},         {conf->SD_INFO.sd_cid, 32},
  };
  for (const auto& text : texts) {
    std::memset(text.first, '\x01', text.second - 1);
    text.first[text.second - 1] = '\0';
  }
  LogCapture log;
  StdoutCapture out;
  EXPECT_FALSE(m->WriteConfiguration(false));
  EXPECT_NE(out.Text().find("] config text too long ("), std::string::npos) << out.Text();
  // Refused before any erase, so the flash keeps the earlier record.
  EXPECT_FALSE(log.Contains("erasing"));
  EXPECT_EQ(root.ReadFile("/dev/mtd3"), before);
}

TEST_F(ConfigManagerTest, TwoSavingThreadsLeaveTheLaterTextOnFlash) {
  auto m = Start();
  SaveImageManager::Instance();
  for (int round = 1; round <= 4; ++round) {
    std::thread first;
    std::thread second;
    {
      // Holding the saver singleton's mutex stops every save between
      // building its text and the flash access (the busy guard reaches the
      // saver first).
      std::lock_guard<std::mutex> stall(Singleton<SaveImageManager>::Mutex());
      first = std::thread([&] {
        m->GetCalibConf()->Miscellaneous.speed_limit = static_cast<uint8_t>(round);
        EXPECT_TRUE(m->WriteConfiguration(false));
      });
      // The sleeps let the first thread change its field and build its text before the second
      // starts, so the second text holds both changes and is the later one.
      std::this_thread::sleep_for(milliseconds(150));
      second = std::thread([&] {
        m->GetCalibConf()->DVR.RecordPostTime = static_cast<uint8_t>(round);
        EXPECT_TRUE(m->WriteConfiguration(false));
      });
      std::this_thread::sleep_for(milliseconds(150));
    }
    first.join();
    second.join();
    ConfigManager fresh;
    ASSERT_TRUE(fresh.ReadConfiguration());
    // Both fields carry this round's value only if the second, later text is the one left on
    // flash.
    ASSERT_EQ(fresh.GetCalibConf()->Miscellaneous.speed_limit, round);
    ASSERT_EQ(fresh.GetCalibConf()->DVR.RecordPostTime, round) << "round " << round;
  }
}

TEST_F(ConfigManagerTest, SaveFlagReadsFalseDuringFlashAccessAndAsSetAfter) {
  SaveImageManager* saver = SaveImageManager::Instance();
  saver->SetSaveFlag(true);
  std::atomic<int> accesses{0};
  std::atomic<int> flagSeenTrue{0};
  LogHook hook([&](const std::string& message) {
    // Erases, writes and config reads log these prefixes. The hook checks the saver flag at each
    // of these points.
    if (message.rfind("erasing", 0) == 0 || message.rfind("writing", 0) == 0 ||
        message.rfind("Flash data find", 0) == 0) {
      ++accesses;
      if (saver->GetSaveFlag()) ++flagSeenTrue;
    }
  });
  auto m = Start();
  std::thread a([&] {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(m->WriteConfiguration(false));
  });
  std::thread b([&] {
    for (int i = 0; i < 10; ++i) {
      // A gaze reset and a config re-read run alongside the saves, so the flag is checked across
      // different kinds of access at the same time.
      m->ResetGaze();
      m->ReadConfiguration();
    }
  });
  a.join();
  b.join();
  EXPECT_GT(accesses.load(), 40);
  // The flag never reads true during an access, yet reads true again after all of them, so it is
  // put back after each access.
  EXPECT_EQ(flagSeenTrue.load(), 0);
  EXPECT_TRUE(saver->GetSaveFlag());
}

TEST_F(ConfigManagerTest, FlagSetDuringAnAccessIsKept) {
  SaveImageManager* saver = SaveImageManager::Instance();
  saver->SetSaveFlag(false);
  std::atomic<bool> setOnce{false};
  LogHook hook([&](const std::string& message) {
    // The flag is set only once, at the first erase, while the access has it switched off. The
    // check below shows the restore after the access does not overwrite it.
    if (message.rfind("erasing", 0) == 0 && !setOnce.exchange(true)) saver->SetSaveFlag(true);
  });
  auto m = Start();
  ASSERT_TRUE(m->WriteConfiguration(false));
  EXPECT_TRUE(setOnce.load());
  EXPECT_TRUE(saver->GetSaveFlag());
}

TEST_F(ConfigManagerTest, GetterGoesOnWithoutTheLockAfterTwoSeconds) {
  auto m = Start();
  ASSERT_TRUE(m->WriteConfiguration(false));
  // A re-read of the settings holds the manager's lock while it reads the
  // flash.
  FlashStall stall("Flash data find");
  std::thread rereader([&] { m->ReadConfiguration(); });
  // The re-read is now held at its flash read while it holds the manager's lock.
  ASSERT_TRUE(stall.WaitHeld());
  const auto start = steady_clock::now();
  const int magic = m->GetCalibMagic();
  const auto waited = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  // Back while the re-read still holds the lock: the getter gave up waiting.
  EXPECT_TRUE(stall.Held());
  stall.Release();
  rereader.join();
  // Live MAGIC is still 0, because the save's configured bits reach the live record only at a
  // load, and the held re-read has not finished.
  EXPECT_EQ(magic, 0);
  // At least 1900 ms: the getter waited about two seconds for the lock before going on without it.
  EXPECT_GE(waited.count(), 1900);
}

// A save writes the flash after letting go of the lock: a reader that would
// wait for the lock as long as it takes is answered while the write is
// still under way (held at its erase until the reader came back).
TEST_F(ConfigManagerTest, AReadIsAnsweredWhileTheSettingsAreWritten) {
  // The lock wait is set to the test's bound, so a reader that needed the lock would block for as
  // long as the stall lasts.
  ConfigManager manager(WaitBound());
  ASSERT_TRUE(manager.Init());
  FlashStall stall("erasing");
  manager.GetCalibConf()->Miscellaneous.speed_limit = 77;
  bool saved = false;
  std::thread saver([&] { saved = manager.WriteConfiguration(false); });
  ASSERT_TRUE(stall.WaitHeld());
  const _CAN_DATA can = manager.GetCANData();
  const int level = manager.GetSoundLevel();
  // Still held, so both reads were answered while the save was stopped at its erase.
  EXPECT_TRUE(stall.Held()) << "the read waited for the write";
  stall.Release();
  saver.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(+can.Baudrate, +manager.GetCalibConf()->CAN.Baudrate);
  EXPECT_EQ(level, manager.GetSoundLevel());
  ConfigManager fresh;
  ASSERT_TRUE(fresh.ReadConfiguration());
  EXPECT_EQ(fresh.GetCalibConf()->Miscellaneous.speed_limit, 77);
}

}  // namespace

namespace {

TEST_F(ConfigManagerTest, ShowPrintsTheGoldenDumpWithSecretsMasked) {
  auto m = Start();  // erased settings: the constructor's record; serial of the board root
  std::strcpy(m->GetCalibConf()->ETH.FTPPW, "ftp-secret");
  char saved[16] = {};
  // The thread name appears in each printed line, so the test sets a fixed name to match the
  // golden dump and restores the saved name afterwards.
  pthread_getname_np(pthread_self(), saved, sizeof(saved));
  pthread_setname_np(pthread_self(), "kora7");
  std::string text;
  {
    StdoutCapture out;
    m->Show();
    text = out.Text();
  }
  pthread_setname_np(pthread_self(), saved);
  EXPECT_EQ(text, Golden("config_show.txt"));
  // Neither the stream URI's password nor the FTP password just set may show up in the dump.
  EXPECT_EQ(text.find("qZmrtek3"), std::string::npos);
  EXPECT_EQ(text.find("ftp-secret"), std::string::npos);
}

// The grid is written an item at a time and its last line has no line end:
// a line that another thread logs meanwhile must not land inside it.
TEST(ConfigDumpTest, LinesOfOtherThreadsStayWhole) {
  const auto record = std::make_unique<calib_conf>();
  const ConfigDump::Derived derived{};
  std::string text;
  {
    StdoutCapture out;
    std::atomic<bool> done{false};
    std::atomic<int> printed{0};
    std::thread other([&] {
      while (!done.load()) {
        DeviceDebug::Print(DeviceDebug::White, "line of another thread%s\n", "");
        printed.fetch_add(1);
      }
    });
    // Dumps run while the other thread logs in a loop, so its lines have many chances to fall
    // between a dump's items.
    for (int i = 0; i < 20; ++i) ConfigDump::Print(*record, derived, "250312A7KR0125");
    // On a loaded machine the other thread may not have run yet: dumps go
    // on until it printed beside them.
    EXPECT_TRUE(WaitUntil([&] {
      ConfigDump::Print(*record, derived, "250312A7KR0125");
      return printed.load() > 0;
    }));
    done = true;
    other.join();
    text = out.Text();
  }
  size_t lines = 0;
  size_t start = 0;
  // Splits the captured text at line ends; a last line without a line end is still checked.
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.find("line of another thread") == std::string::npos) continue;
    ++lines;
    // Colour codes, then "[thread] " and the text, alone on the line.
    while (line.compare(0, 2, "\x1b[") == 0) line.erase(0, line.find('m') + 1);
    // A line from the other thread must start, after the colour codes, with its thread tag, and
    // nothing but its own text may follow. Grid text on the same line would fail one of these
    // checks.
    EXPECT_EQ(line.front(), '[') << line;
    EXPECT_EQ(line.substr(line.find("] ") + 2), "line of another thread") << line;
  }
  EXPECT_GT(lines, 0u);
}

TEST(ConfigDumpTest, MasksThePasswordOfAUri) {
  struct Case {
    const char* uri;
    const char* shown;
  };
  // The text after "password=" up to the next underscore, or to the end, becomes "****". An empty
  // password is still masked, and a URI without the key is returned unchanged.
  const Case cases[] = {
      {"user=admin_password=qZmrtek3_channel=1_stream=0.sdp?real_stream",
       "user=admin_password=****_channel=1_stream=0.sdp?real_stream"},
      {"user=admin_password=secret", "user=admin_password=****"},
      {"password=_x", "password=****_x"},
      {"stream=0.sdp", "stream=0.sdp"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigDump::MaskPassword(c.uri), c.shown);
}

}  // namespace
