// The Teltonika back-end against the simulated unit
// (sim/fleet/teltonika_unit.py, FleetPeerProcess), which reads every frame
// with its own frame code, checks its CRC and logs it: the event reports
// (ten a second of the box's time stamps) and the answers to its requests, the clock set through the executor, a
// rate change read back from the line, the event list drained, a picture
// of the recordings put together with a refused block sent again, and a
// firmware download with a broken block sent again.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/tfms_file_manager.h"
#include "main/kora/fleet/tfms_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/executor_process.h"
#include "tests/support/fleet_peer_process.h"
#include "tests/support/read_host_file.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

class TeltonikaUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
    ASSERT_TRUE(executor.Start()) << executor.Output();
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    conf = ConfigManager::Instance()->GetCalibConf();
    conf->Miscellaneous.FMSFormat = 6;
    conf->Miscellaneous.FMSBaudrate = 0;
    conf->DSM.Drowsiness.Enable = 1;
    board = SharedManager::Board();
    ASSERT_NE(board, nullptr);
  }
  void TearDown() override {
    TFMSManager::DeleteBackEnd();
    TFMSFileManager::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }
  // The unit with these switches, then the back-end as start-up starts it.
  void Start(const std::vector<std::string>& options = {}) {
    ASSERT_TRUE(unit.Start(options)) << unit.Output();
    TFMSManager* teltonika = TFMSManager::Instance();
    ASSERT_EQ(teltonika->OnCreate(), 0);
    ASSERT_EQ(teltonika->Start(0, 0), 0);
    ASSERT_TRUE(unit.WaitForLog("event report, id 0, crc ok")) << unit.Log();
  }
  bool Request(const std::string& entryJson) { return unit.Send(entryJson); }
  // The box's time stamps (ms) of the event reports the unit read so far.
  std::vector<long long> ReportTimes() const {
    std::vector<long long> times;
    std::istringstream lines(unit.Log());
    const std::string mark = "event report, id 0, crc ok, time ";
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(mark);
      if (at != std::string::npos) times.push_back(std::stoll(line.substr(at + mark.size())));
    }
    return times;
  }
  // Nothing the unit read was broken or out of place.
  void ExpectCleanLine() {
    EXPECT_EQ(unit.Count("crc BAD"), 0) << unit.Log();
    EXPECT_EQ(unit.Count("skipped"), 0) << unit.Log();
    EXPECT_EQ(unit.Count("too short"), 0) << unit.Log();
  }

  TestRoot root;
  ExecutorProcess executor{root};
  FleetPeerProcess unit{root, "teltonika_unit.py"};
  RecordingNeighbours neighbours;
  calib_conf* conf = nullptr;
  SharedData* board = nullptr;
};

TEST_F(TeltonikaUnitTest, AnswersEachRequestAndReportsTheDriversState) {
  Start();
  ASSERT_TRUE(Request(R"({"send": "time"})"));
  ASSERT_TRUE(Request(R"({"send": "serial"})"));
  ASSERT_TRUE(Request(R"({"send": "settings"})"));
  ASSERT_TRUE(Request(R"({"send": "echo", "data": "0102"})"));
  for (const char* answer : {"time answer, id 1, crc ok", "serial number, id 2, crc ok",
                             "basic settings, id 3, crc ok, version", "echo, id 4, crc ok, 2 bytes"}) {
    EXPECT_TRUE(unit.WaitForLog(answer)) << answer << "\n" << unit.Log();
  }
  // A report every 100 ms of the box's own clock, while the line is quiet
  // and while it carries requests (the receiver's waits hold no report up).
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<long long> times = ReportTimes();
    return times.size() > 1 && times.back() - times.front() >= 3000;
  })) << unit.Log();
  const std::vector<long long> times = ReportTimes();
  const double perSecond =
      1000.0 * static_cast<double>(times.size() - 1) / static_cast<double>(times.back() - times.front());
  EXPECT_GE(perSecond, 5.0) << unit.Log();
  EXPECT_LE(perSecond, 10.5) << unit.Log();
  EXPECT_EQ(unit.Count("events drowsiness"), 0);
  board->SetPfid(0x20);
  EXPECT_TRUE(unit.WaitForLog("events drowsiness")) << unit.Log();
  board->SetPfid(0);
  const int before = unit.Count("event report, id 0, crc ok, time");
  EXPECT_TRUE(unit.WaitForLog("events none", unit.Count("events none") + 3)) << unit.Log();
  EXPECT_GT(unit.Count("event report, id 0, crc ok, time"), before);
  ExpectCleanLine();
}

// 0x7A sets the board's clock and the hardware clock through the executor;
// 0x82 is acknowledged at the old rate, then the line runs at the new one
// and the setting keeps it.
TEST_F(TeltonikaUnitTest, SetsTheClockAndChangesTheLineRate) {
  Start();
  ASSERT_TRUE(Request(R"({"send": "set-time", "ms": 1765000000250})"));
  ASSERT_TRUE(unit.WaitForLog("ACK of 0x7a, id 1, crc ok")) << unit.Log();
  EXPECT_TRUE(executor.WaitForLog("hwclock --systohc -u")) << executor.Log();
  EXPECT_TRUE(root.Exists("/.board/clock-offset"));

  ASSERT_TRUE(Request(R"({"send": "rate", "index": 2})"));
  ASSERT_TRUE(unit.WaitForLog("ACK of 0x82, id 2, crc ok")) << unit.Log();
  ASSERT_TRUE(unit.WaitForLog("line rate ")) << unit.Log();
  EXPECT_EQ(unit.Count("line rate B460800"), 1) << unit.Log();
  EXPECT_EQ(conf->Miscellaneous.FMSBaudrate, 2);
  ASSERT_TRUE(Request(R"({"send": "time"})"));
  EXPECT_TRUE(unit.WaitForLog("time answer, id 3, crc ok")) << unit.Log();
  ExpectCleanLine();
}

// The unit reads the event index by alternating 0x7C and 0x7E until the box
// has none left (NACK 5); the file keeps its count word only.
TEST_F(TeltonikaUnitTest, DrainsTheEventList) {
  board->SetRecord(true);
  board->SetLaLongitude(-33.5, 151.25);
  board->SetSpeed(80);
  TFMSFileManager::WitreEvtInfo(1, 1765000000123ull);
  TFMSFileManager::WitreEvtInfo(8, 1765000004567ull);
  Start();
  ASSERT_TRUE(Request(R"({"send": "events"})"));
  ASSERT_TRUE(unit.WaitForLog("event list: 2 records (drowsiness, phone)")) << unit.Log();
  EXPECT_EQ(unit.Count("event list entry 0 of 2, id 1, crc ok, drowsiness, time 1765000000123, -33.5000 151.2500, "
                       "speed 80 km/h"),
            1)
      << unit.Log();
  EXPECT_EQ(unit.Count("event list entry 0 of 1, id 3, crc ok, phone, time 1765000004567"), 1) << unit.Log();
  EXPECT_EQ(unit.Count("NACK of 0x7c, id 5, crc ok, reason 5"), 1) << unit.Log();
  EXPECT_EQ(root.ReadFile("/mnt/sdcard/evt.info"), std::string(4, '\0'));
  ExpectCleanLine();
}

// A picture of the recordings goes in 2048-byte blocks; the block the unit
// refuses once is sent again, and the unit's file is the box's, byte for
// byte. The box's copy is removed once the last block is acknowledged.
TEST_F(TeltonikaUnitTest, PictureOfTheRecordingsWithARefusedBlockSentAgain) {
  // A JPEG head the unit reads the size from (SOF0, 720 x 1280), then bytes.
  std::string picture = std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x02\xD0\x05\x00\x03", 12);
  for (size_t i = picture.size(); i < 5000; ++i) picture.push_back(static_cast<char>(i * 13 + 1));
  neighbours.OnCall("RecordStorage::GetSnapshotFile",
                    [&] { root.WriteFile("/tmp/upload_image.jpg", picture); });
  Start({"--nack-once", "2"});
  ASSERT_TRUE(Request(R"({"send": "picture", "ms": 1765000000000})"));
  ASSERT_TRUE(unit.WaitForLog("picture 1280x720, 3 blocks, 5000 bytes, saved teltonika-001.jpg")) << unit.Log();
  EXPECT_EQ(unit.Count("picture information, id 1, crc ok, 5000 bytes, 3 blocks, 1280x720"), 1) << unit.Log();
  EXPECT_EQ(unit.Count("picture block 2/3, id 1, crc ok, 2048 bytes, refused"), 1) << unit.Log();
  EXPECT_EQ(unit.Count("picture block 2/3, id 1, crc ok, 2048 bytes, acknowledged"), 1) << unit.Log();
  EXPECT_EQ(unit.Count("picture block 3/3, id 1, crc ok, 904 bytes, acknowledged"), 1) << unit.Log();
  EXPECT_EQ(ReadHostFile(root.Path("/.board/fleet/teltonika-001.jpg")), picture);
  EXPECT_EQ(neighbours.Count("RecordStorage::GetSnapshotFile 1765000000 /tmp/upload_image.jpg"), 1u);
  EXPECT_TRUE(WaitUntil([&] { return !root.Exists("/tmp/upload_image.jpg"); }));
  ExpectCleanLine();
}

// A firmware block whose CRC broke on the line is refused (NACK 0) and sent
// again; the download lands byte for byte. Without an update the box takes
// the install fails: NACK 5.
TEST_F(TeltonikaUnitTest, FirmwareDownloadWithABrokenBlockSentAgain) {
  std::string firmware(10000, '\0');
  for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<char>(i % 251);
  root.WriteFile("/.board/firmware.zip", firmware);
  Start();
  ASSERT_TRUE(Request(R"({"send": "firmware", "file": ")" + root.Path("/.board/firmware.zip") +
                      R"(", "block": 4096, "bad-crc": [1]})"));
  ASSERT_TRUE(unit.WaitForLog("firmware download done: 10000 bytes in 3 blocks")) << unit.Log();
  EXPECT_EQ(unit.Count("sent firmware block 2/3 with a broken CRC"), 1) << unit.Log();
  EXPECT_EQ(unit.Count("NACK of 0x81, id 1, crc ok, reason 0"), 1) << unit.Log();
  EXPECT_EQ(unit.Count("unit ACK of 0x81, id 1, crc ok"), 3) << unit.Log();
  EXPECT_EQ(ReadHostFile(root.Path("/tmp/update.zip")), firmware);
  ASSERT_TRUE(unit.WaitForLog("crc ok, reason 5")) << unit.Log();
  EXPECT_EQ(neighbours.Count("SysUpdate::CheckUpdateFile 0"), 1u);
}

}  // namespace
