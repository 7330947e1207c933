// The shared state board: its object, its layout as another process sees
// it, and the accessors with special rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/path_root.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"

namespace {

// Linux shows POSIX shared-memory objects under /dev/shm, under the manager's name.
std::string ShmPath(const SharedManager& manager) { return "/dev/shm/" + manager.GetName(); }

// Runs a command and returns its standard output.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // On popen failure the output is empty; otherwise everything is read until end of file.
  if (pipe == nullptr) return output;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

class SharedBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager.Init());
    board = manager.GetMemory();
    ASSERT_NE(board, nullptr);
  }

  // The record's data bytes (the locks excluded).
  std::vector<uint8_t> DataBytes() const {
    // Only the first kDataSize bytes are compared, since the locks after them hold state that is
    // not data.
    const auto* bytes = reinterpret_cast<const uint8_t*>(board);
    return std::vector<uint8_t>(bytes, bytes + SharedData::kDataSize);
  }

  TestRoot root;
  SharedManager manager;
  SharedData* board = nullptr;
};

TEST(SharedManagerTest, NoBoardBeforeInit) {
  TestRoot root;
  SharedManager manager;
  EXPECT_EQ(manager.GetMemory(), nullptr);
  // The name begins with a fixed prefix and the test root's part, so separate roots do not share
  // one object.
  EXPECT_EQ(manager.GetName().rfind("FIXGKTNbqaspblKVPEPOH.kora7-root.", 0), 0u) << manager.GetName();
}

TEST(SharedManagerTest, SecondProcessMapsTheBoardByName) {
  TestRoot root;
  // The mask is cleared only around Init, so the 0600 read back is the mode the manager asks for,
  // not one narrowed by the mask.
  const mode_t previousMask = umask(0);
  SharedManager manager;
  const bool initialised = manager.Init();
  umask(previousMask);
  ASSERT_TRUE(initialised);
  SharedData* board = manager.GetMemory();

  // Another process maps the object by its name, reads the defaults at their
  // offsets and writes the speed.
  const std::string script =
      "import mmap, os, struct, sys\n"
      "path = sys.argv[1]\n"
      "fd = os.open(path, os.O_RDWR)\n"
      "m = mmap.mmap(fd, 0)\n"
      "print(oct(os.stat(path).st_mode & 0o777), len(m),\n"
      "      struct.unpack_from('<I', m, 4)[0], struct.unpack_from('<I', m, 4640)[0],\n"
      "      struct.unpack_from('<I', m, 4804)[0], m[4808])\n"
      "struct.pack_into('<I', m, 8, 77)\n";
  root.WriteFile("/tmp/map_board.py", script);
  const std::string output = RunCommand("/usr/bin/python3 " + root.Path("/tmp/map_board.py") + " " + ShmPath(manager));
  // Expected output: mode 0600, size sizeof(SharedData), and the defaults 40 at offset 4, 1 at
  // 4640, 1400 at 4804 and byte 1 at 4808; the script's 77 at offset 8 then reads back as the
  // speed.
  EXPECT_EQ(output, "0o600 " + std::to_string(sizeof(SharedData)) + " 40 1 1400 1\n");
  EXPECT_EQ(board->GetSpeed(), 77u);
}

TEST(SharedManagerTest, StaleObjectIsReplacedByAFreshZeroFilledOne) {
  TestRoot root;
  {
    // A crashed run's object: other size, other content, other mode.
    const std::string name = "/" + SharedManager().GetName();
    // O_EXCL makes sure this test, not the manager, created the stale object with size 8192, bytes
    // 0xFF and mode 0644.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8192), 0);
    void* stale = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(stale, MAP_FAILED);
    std::memset(stale, 0xFF, 8192);
    munmap(stale, 8192);
    close(fd);
  }
  SharedManager manager;
  ASSERT_TRUE(manager.Init());
  SharedData* board = manager.GetMemory();
  struct stat info;
  ASSERT_EQ(stat(ShmPath(manager).c_str(), &info), 0);
  // Init replaces the object rather than reusing it: size, mode and content are all new.
  EXPECT_EQ(static_cast<size_t>(info.st_size), sizeof(SharedData));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Zero everywhere but the defaults.
  std::vector<uint8_t> expected(SharedData::kDataSize, 0);
  const uint32_t debugSpeed = 40, operationMode = 1, powerVoltage = 1400;
  std::memcpy(&expected[4], &debugSpeed, 4);
  std::memcpy(&expected[4640], &operationMode, 4);
  std::memcpy(&expected[4804], &powerVoltage, 4);
  expected[4808] = 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(board);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + SharedData::kDataSize), expected);
  EXPECT_EQ(board->GetSatellites(), 0);
}

TEST(SharedManagerTest, DestructorRemovesTheName) {
  TestRoot root;
  std::string path;
  {
    SharedManager manager;
    ASSERT_TRUE(manager.Init());
    path = ShmPath(manager);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
  }
  // The name is gone once the manager leaves scope.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(SharedManagerTest, FailureIsLoggedWithTheSystemsReason) {
  // A folder where the board's object goes: it can be neither removed nor
  // made anew.
  const TestRoot root;
  const std::string held = "/dev/shm/" + PathRoot::ObjectName(SharedManager::kObjectName);
  // A folder at the object's path makes the exclusive create fail with EEXIST, and the log must
  // carry that system message.
  ASSERT_EQ(mkdir(held.c_str(), 0700), 0) << held;
  LogCapture log;
  {
    SharedManager manager;
    EXPECT_FALSE(manager.Init());
    EXPECT_EQ(manager.GetMemory(), nullptr);
  }
  // The folder is removed before the checks, so it does not stay behind even when one of them
  // fails.
  EXPECT_EQ(rmdir(held.c_str()), 0) << held;
  EXPECT_TRUE(log.Contains("[ERR][shared_manager.cxx:")) << log.Text();
  EXPECT_TRUE(log.Contains(std::strerror(EEXIST))) << log.Text();
}

TEST_F(SharedBoardTest, TestModeHidesOnlyTheMainSpeed) {
  board->SetSpeed(50);
  board->SetSubSpeed(30);
  EXPECT_EQ(board->GetSpeed(), 50u);
  // TestMode zeroes only the main speed reading; the sub speed is still reported.
  board->TestMode = true;
  EXPECT_EQ(board->GetSpeed(), 0u);
  EXPECT_EQ(board->GetSubSpeed(), 30u);
}

TEST_F(SharedBoardTest, GsensorEventRaisesTheOsdMarkButNeverLowersIt) {
  board->SetGsensor(false);
  EXPECT_FALSE(board->GetOSDGsen());
  board->SetGsensor(true);
  EXPECT_TRUE(board->GetGsensor());
  EXPECT_TRUE(board->GetOSDGsen());
  // The OSD mark latches: clearing the sensor flag leaves it set.
  board->SetGsensor(false);
  EXPECT_FALSE(board->GetGsensor());
  EXPECT_TRUE(board->GetOSDGsen());
}

TEST_F(SharedBoardTest, FaceDetectAndAbsenceEachMoveOneByte) {
  const std::vector<uint8_t> before = DataBytes();
  board->SetFaceDetect(TagFaceDetectResult{1, 1});
  std::vector<uint8_t> expected = before;
  // SetFaceDetect with {1,1} changes only the byte at 4632, so the absence value it carries is not
  // stored.
  expected[4632] = 1;
  EXPECT_EQ(DataBytes(), expected);

  board->SetFaceAbsence(TagFaceDetectResult{0, 1});
  TagFaceDetectResult absence{0, 0};
  board->GetFaceAbsence(absence);
  EXPECT_EQ(absence.faceInView, 0);
  EXPECT_EQ(absence.absence, 1);

  // GetFaceDetect fills only faceInView; the caller's absence 9 survives the read.
  TagFaceDetectResult detect{0, 9};
  board->GetFaceDetect(detect);
  EXPECT_EQ(detect.faceInView, 1);
  EXPECT_EQ(detect.absence, 9);
}

TEST_F(SharedBoardTest, TextFieldsAreCutAndAlwaysTerminated) {
  struct Case {
    size_t length;
    size_t kept;
  };
  // The field holds 31 characters and a NUL: 40 and 32 are cut to 31, while 31 and 7 are kept
  // whole.
  for (const Case& c : {Case{40, 31}, Case{32, 31}, Case{31, 31}, Case{7, 7}}) {
    const std::string text(c.length, 'a');
    board->SetRTSPIP(text.c_str());
    EXPECT_EQ(strnlen(board->RTSPIP, sizeof(board->RTSPIP)), c.kept) << c.length;
    char out[40];
    std::memset(out, 'z', sizeof(out));
    board->GetRTSPIP(out);
    EXPECT_EQ(std::string(out), std::string(c.kept, 'a'));
  }
  // Null pointers are ignored both ways, so the 7 characters from the last case remain.
  board->GetRTSPIP(nullptr);
  board->SetRTSPIP(nullptr);
  EXPECT_EQ(std::string(board->RTSPIP), std::string(7, 'a'));

  // The MAC field keeps 63 characters of 100.
  board->SetWifiMac(std::string(100, 'm').c_str());
  char mac[64];
  board->GetWifiMac(mac);
  EXPECT_EQ(std::string(mac), std::string(63, 'm'));
}

TEST_F(SharedBoardTest, FaceNamesMoveExactlyTwentyBytes) {
  unsigned char in[24];
  std::memset(in, 'n', sizeof(in));
  // The length argument has no effect: 3 and 0 both copy exactly 20 bytes, and the four bytes
  // after them keep their '#'.
  board->SetCurrentFaceName(in, 3);
  board->SetCurrentFaceMatchName(in, 0);
  unsigned char out[24];
  std::memset(out, '#', sizeof(out));
  int length = 0;
  board->GetCurrentFaceName(out, length);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 24), std::string(20, 'n') + "####");
  std::memset(out, '#', sizeof(out));
  board->GetCurrentFaceMatchName(out, length);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 24), std::string(20, 'n') + "####");
  // The byte after the name field is the next field's, untouched.
  EXPECT_FALSE(board->GetLeftTurnSignal());
}

TEST_F(SharedBoardTest, LockedValuesRoundTrip) {
  board->SetLaLongitude(37.5, 127.25);
  board->SetSatellites(9);
  double latitude = 0, longitude = 0;
  board->GetLaLongitude(latitude, longitude);
  EXPECT_EQ(latitude, 37.5);
  EXPECT_EQ(longitude, 127.25);
  EXPECT_EQ(board->GetSatellites(), 9);

  board->SetOperationMode(DSM_OPERATION_CALIBRATION);
  board->SetServiceOperationMode(SERVICE_STATE_REPLAY);
  EXPECT_EQ(board->GetOperationMode(), DSM_OPERATION_CALIBRATION);
  EXPECT_EQ(board->GetServiceOperationMode(), SERVICE_STATE_REPLAY);

  // The setup is checked twice, through the getter and against the board's own field bytes.
  TagCamSetupResult setup{9, 1, 1, 1, 2, 0, 1, 2};
  board->SetCamSetup(setup);
  TagCamSetupResult setupOut{};
  board->GetCamSetup(setupOut);
  EXPECT_EQ(std::memcmp(&setup, &setupOut, sizeof(setup)), 0);
  EXPECT_EQ(std::memcmp(&board->CamSetup, &setup, sizeof(setup)), 0);
}

class DetSpeedModeTest : public SharedBoardTest {
 protected:
  // Both singletons that SetDetSpeedMode may create are torn down after each test.
  void TearDown() override {
    ConfigManager::Destroy();
    SaveImageManager::Destroy();
  }

  // The settings' speeds: 15 to detect, 21 to 27 for the warning kinds 1 to 7.
  ConfigManager* Settings(bool vss, bool testMode) {
    // With vss set, the serial is written first so that IsVSS reports true; warning kinds 1 to 7
    // get speeds 21 to 27.
    ConfigManager* settings = ConfigManager::Instance();
    EXPECT_TRUE(settings->Init());
    if (vss) {
      EXPECT_TRUE(settings->WriteSerial("21030c410752550119"));  // model 33, "RU"
    }
    EXPECT_EQ(settings->IsVSS(), vss);
    settings->GetCalibConf()->DSM.TestMode = testMode;
    settings->SetDetectSpeedType(DSM::DETAIL_WORKING_SPEED);
    settings->SetDetectSpeed(15);
    for (int kind = WORKING_SPEED_DROWSINESS; kind <= WORKING_SPEED_SEATBELT; ++kind) {
      settings->SetWarnSpeed(20 + kind, static_cast<KORA_WORKING_SPEED_DETAIL>(kind));
    }
    return settings;
  }

  std::vector<int> Speeds() const {
    return {board->GetSpeedType(),     board->GetWarnCommonSpeed(), board->GetWarnDrowSpeed(),
            board->GetWarnDistSpeed(), board->GetWarnYawnSpeed(),   board->GetWarnPhoneSpeed(),
            board->GetWarnSmokeSpeed(), board->GetWarnHeaddownSpeed(), board->GetWarnSeatbeltSpeed()};
  }
};

TEST_F(DetSpeedModeTest, SpeedsComeFromTheSettings) {
  struct Case {
    bool vss;
    bool testMode;
    int seatbelt;
  };
  // Only a non-VSS device in test mode zeroes the seatbelt speed; the other eight values keep the
  // settings' numbers, speed type 1 included.
  for (const Case& c : {Case{false, false, 27}, Case{false, true, 0}, Case{true, false, 27}, Case{true, true, 27}}) {
    SCOPED_TRACE(std::string("vss ") + (c.vss ? "1" : "0") + " test mode " + (c.testMode ? "1" : "0"));
    Settings(c.vss, c.testMode);
    LogCapture log;
    // Passing false logs "[0]" whatever the settings' own test mode is.
    board->SetDetSpeedMode(false);
    EXPECT_EQ(board->GetTestMode(), c.testMode);
    EXPECT_EQ(Speeds(), (std::vector<int>{1, 15, 21, 22, 23, 24, 25, 26, c.seatbelt}));
    EXPECT_TRUE(log.Contains("detect speed Test Mode [0]\n\n")) << log.Text();
    ConfigManager::Destroy();
  }
}

TEST_F(DetSpeedModeTest, TestModeZeroesEveryThreshold) {
  Settings(true, false);
  board->SetDetSpeedMode(false);
  LogCapture log;
  // Passing true sets the board's test mode and zeroes all nine values, speed type included.
  board->SetDetSpeedMode(true);
  EXPECT_TRUE(board->GetTestMode());
  EXPECT_EQ(Speeds(), std::vector<int>(9, 0));
  EXPECT_TRUE(log.Contains("detect speed Test Mode [1]")) << log.Text();
}

// A writer fills the locked records with one byte value at a time; readers
// must only ever see whole records.
TEST_F(SharedBoardTest, ReadersNeverSeeAHalfWrittenRecord) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};

  // Each pass writes all three records filled with 0x55, then on the next pass with 0xAA, so any
  // mixed bytes show a torn read.
  std::thread writer([&] {
    TagPSRResult psr;
    face_info_t face;
    _DataFaceID faceId;
    for (unsigned i = 0; !stop.load(); ++i) {
      const int value = (i & 1) ? 0xAA : 0x55;
      std::memset(&psr, value, sizeof(psr));
      std::memset(&face, value, sizeof(face));
      std::memset(&faceId, value, sizeof(faceId));
      board->SetPsr(psr);
      board->SetPfidRaw(face);
      board->SetFaceIDData(faceId);
    }
  });

  // A record counts as whole when every byte equals its first byte.
  auto uniform = [](const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 1; i < size; ++i) {
      if (bytes[i] != bytes[0]) return false;
    }
    return true;
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      TagPSRResult psr;
      face_info_t face;
      _DataFaceID faceId;
      while (!stop.load()) {
        board->GetPsr(psr);
        board->GetPfidRaw(face);
        board->GetFaceIDData(faceId);
        if (!uniform(&psr, sizeof(psr)) || !uniform(&face, sizeof(face)) || !uniform(&faceId, sizeof(faceId))) {
          torn.fetch_add(1);
        }
        reads.fetch_add(1);
      }
    });
  }
  // After 400 ms the threads stop; at least 100 reads makes sure the readers truly overlapped the
  // writer.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop = true;
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 100);
}

}  // namespace
