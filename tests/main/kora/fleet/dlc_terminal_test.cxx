// The DLC back-end against the simulated DLC terminal
// (sim/fleet/dlc_terminal.py, FleetPeerProcess), which reads every frame
// with its own decoder, answers as a terminal does and puts snapshots
// together; the clock through the simulated executor. Waits for answers
// run on a driven clock.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/dlc_manager.h"
#include "main/kora/fleet/fms_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fleet_peer_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_host_file.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

constexpr char kDrowsinessFile[] = "/tmp/event_image_drowsiness.jpg";

// Records the other calls, but hands the DLC route's bytes to the back-end.
class DlcNeighbours : public RecordingNeighbours {
 public:
  int DLCManagerOnReadSerial(const char* data, unsigned len) override {
    return Neighbours::DLCManagerOnReadSerial(data, len);
  }
};

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char cell[3];
  for (uint8_t b : bytes) {
    std::snprintf(cell, sizeof(cell), "%02x", b);
    text += cell;
  }
  return text;
}

// Positions 2 to 21 of a settings command: every warning on (sound 1,
// sensitivity 2), km/h, sound level 3, `speed`, recording bits, the clock
// 2024-05-06 07:08:09 UTC.
std::vector<uint8_t> Command(uint8_t unit, uint8_t speed) {
  return {0x23, 0x23, 0x23, 0x23, 0x23, unit, 3, speed, 0x07, 5, 0x04, 0x07, 0xE8, 5, 6, 7, 8, 9, 0, 0};
}

class DlcTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    conf = ConfigManager::Instance()->GetCalibConf();
    conf->Miscellaneous.FMSFormat = 2;
    conf->Miscellaneous.FMSBaudrate = 4;
    conf->Miscellaneous.Snapshot_option = 0;
    conf->Miscellaneous.Snapshot = true;
    conf->DSM.Drowsiness.Enable = 1;
  }
  void TearDown() override {
    DLCManager::Destroy();
    FMSManager::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }
  void StartDlc() {
    ASSERT_TRUE(DLCManager::Adopt(new DLCManager(clock)));
    ASSERT_EQ(DLCManager::Instance()->Start(0, 0), 0);
  }
  // A snapshot waits in /tmp for the next event.
  void PendingSnapshot(const std::string& image) {
    root.WriteFile(kDrowsinessFile, image);
    FMSManager::Instance()->Snapshot(SNAPSHOT_DROWSINESS, true);
    ASSERT_TRUE(FMSManager::Instance()->GetSnapShot());
  }
  // Lets the driven clock pass a 60 s wait until `line` shows. An answer's
  // limit counts from the RS232 ACK before it, which may reach the box only
  // after the terminal logged the frame: the clock moves on until the wait
  // has run out.
  bool PassTheWait(const char* line) {
    return WaitUntil([&] {
      clock.Advance(std::chrono::seconds(61));
      return log.Contains(line);
    });
  }
  // The terminal's frame has been handled by the reader once the stray ACK
  // sent after it shows in the log (frames are handled in order).
  void SendAndSettle(const std::string& entry) {
    const int before = log.Count("rs232ack");
    ASSERT_TRUE(terminal.Send(entry));
    ASSERT_TRUE(terminal.Send(R"({"send": "ack"})"));
    ASSERT_TRUE(WaitUntil([&] { return log.Count("rs232ack") > before; })) << terminal.Log();
  }

  FakeClock clock;
  TestRoot root;
  FleetPeerProcess terminal{root, "dlc_terminal.py"};
  DlcNeighbours neighbours;
  LogCapture log;
  calib_conf* conf = nullptr;
};

// Five settings reports, then an event status on each change; the terminal
// reads the version and acknowledges.
TEST_F(DlcTerminalTest, FiveReportsThenTheEventStatus) {
  ASSERT_TRUE(terminal.Start({"--control"})) << terminal.Output();
  StartDlc();
  ASSERT_TRUE(terminal.WaitForLog("DLC report 5, 26 bytes, sum ok, version 2.8.3")) << terminal.Log();
  SharedManager::Board()->SetPfid(0x20);
  ASSERT_TRUE(terminal.WaitForLog("DLC event status 0x01 (drowsiness), sum ok, acknowledged")) << terminal.Log();
  ASSERT_TRUE(log.WaitFor("sanpshot Rs232 acknowledge OK"));
  EXPECT_EQ(terminal.Count("DLC report 6"), 0);
  EXPECT_EQ(terminal.Count("sum BAD"), 0) << terminal.Log();
}

struct SnapshotCase {
  const char* name;
  size_t size;
  bool dleSums;  // blocks of 227 bytes would carry 0x10 in their sum
};

class DlcSnapshotTest : public DlcTerminalTest, public ::testing::WithParamInterface<SnapshotCase> {};

// A snapshot goes in acknowledged blocks after the event status; the
// terminal rebuilds it byte for byte and the file is gone.
TEST_P(DlcSnapshotTest, TheTerminalRebuildsTheSnapshot) {
  const SnapshotCase& c = GetParam();
  std::string image(c.size, '\0');
  if (c.dleSums) {
    // A full block of `fill` sums to 0xFF + 227 * fill: pick one with 0x10.
    int fill = -1;
    for (int v = 0; v < 256 && fill < 0; ++v) {
      const unsigned sum = (0xFF + 227u * static_cast<unsigned>(v)) & 0xFFFF;
      if ((sum & 0xFF) == 0x10 || (sum >> 8) == 0x10) fill = v;
    }
    ASSERT_GE(fill, 0);
    image.assign(c.size, static_cast<char>(fill));
  } else {
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 31 + i / 7) & 0xFF);
  }
  ASSERT_TRUE(terminal.Start({"--control"})) << terminal.Output();
  PendingSnapshot(image);
  StartDlc();
  ASSERT_TRUE(terminal.WaitForLog("DLC report 5"));
  SharedManager::Board()->SetPfid(0x20);
  ASSERT_TRUE(terminal.WaitForLog("saved snapshot-001.jpg")) << terminal.Log();
  EXPECT_EQ(ReadHostFile(root.Path("/.board/fleet/snapshot-001.jpg")), image);
  ASSERT_TRUE(log.WaitFor("sanpshot acknowledge end OK"));
  EXPECT_FALSE(root.Exists(kDrowsinessFile));
  // The back-end clears the pending snapshot once the transfer has returned,
  // after its last log line.
  EXPECT_TRUE(WaitUntil([] { return !FMSManager::Instance()->GetSnapShot(); }));
  EXPECT_EQ(terminal.Count("sum BAD"), 0) << terminal.Log();
  if (c.dleSums) {
    // Only the first block (its date makes another sum) may be whole; the
    // others went shorter.
    EXPECT_LE(terminal.Count(", 227 bytes, sum ok"), 1) << terminal.Log();
  }
}

INSTANTIATE_TEST_SUITE_P(Images, DlcSnapshotTest,
                         ::testing::Values(SnapshotCase{"plain", 1000, false}, SnapshotCase{"dle_sums", 2000, true},
                                           SnapshotCase{"first_block_only", 100, false}),
                         [](const ::testing::TestParamInfo<SnapshotCase>& info) { return std::string(info.param.name); });

// An ACK that came before the event status passes no wait: the box waits
// the whole 60 s (driven) for one of its own.
TEST_F(DlcTerminalTest, AStrayEarlierAckPassesNoWait) {
  ASSERT_TRUE(terminal.Start({"--control", "--silent"})) << terminal.Output();
  StartDlc();
  ASSERT_TRUE(terminal.WaitForLog("DLC report 5"));
  ASSERT_TRUE(terminal.Send(R"({"send": "ack"})"));
  ASSERT_TRUE(log.WaitFor("rs232ack"));
  SharedManager::Board()->SetPfid(0x20);
  ASSERT_TRUE(terminal.WaitForLog("DLC event status 0x01 (drowsiness), sum ok, no answer"));
  usleep(300 * 1000);  // nothing must happen
  EXPECT_FALSE(log.Contains("sanpshot Rs232 acknowledge OK"));
  ASSERT_TRUE(PassTheWait("### RS232 ACK Timeout ###"));
  ASSERT_TRUE(log.WaitFor("sanpshot Rs232 acknowledge failed"));
}

// A terminal that takes the status but answers no snapshot frame: the
// transfer ends after the driven 60 s and the file is gone all the same.
TEST_F(DlcTerminalTest, ASilentTerminalEndsTheTransferAfterSixtySeconds) {
  ASSERT_TRUE(terminal.Start({"--control", "--silent-snapshot"})) << terminal.Output();
  PendingSnapshot(std::string(500, 'j'));
  StartDlc();
  ASSERT_TRUE(terminal.WaitForLog("DLC report 5"));
  SharedManager::Board()->SetPfid(0x20);
  ASSERT_TRUE(terminal.WaitForLog("DLC snapshot start, sum ok, no answer")) << terminal.Log();
  EXPECT_FALSE(root.Exists(kDrowsinessFile));  // taken: sent from memory
  ASSERT_TRUE(PassTheWait("sanpshot acknowledge start failed"));
  EXPECT_TRUE(WaitUntil([] { return DLCManager::Instance()->snapshotState() == DLCManager::kIdle; }));
  EXPECT_EQ(terminal.Count("DLC snapshot block"), 0);
}

// A storage error on a block: the box answers NACK, the transfer ends.
TEST_F(DlcTerminalTest, AStorageErrorEndsTheTransferWithANack) {
  ASSERT_TRUE(terminal.Start({"--control", "--nack"})) << terminal.Output();
  PendingSnapshot(std::string(800, 'k'));
  StartDlc();
  ASSERT_TRUE(terminal.WaitForLog("DLC report 5"));
  SharedManager::Board()->SetPfid(0x20);
  ASSERT_TRUE(terminal.WaitForLog("DLC nack from the box")) << terminal.Log();
  ASSERT_TRUE(log.WaitFor("sanpshot acknowledge data failed"));
  EXPECT_TRUE(log.Contains("Storage error"));
  EXPECT_EQ(terminal.Count("DLC snapshot block"), 1) << terminal.Log();
  EXPECT_FALSE(root.Exists(kDrowsinessFile));
}

class DlcSettingsTest : public DlcTerminalTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(executor.Start()) << executor.Output();
    DlcTerminalTest::SetUp();
    ASSERT_TRUE(terminal.Start({"--control"})) << terminal.Output();
    StartDlc();
    ASSERT_TRUE(terminal.WaitForLog("DLC report 1"));
  }
  int ExecutorCount(const std::string& text) const {
    const std::string all = executor.Log();
    int count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  void SendSettings(const std::vector<uint8_t>& bytes) {
    SendAndSettle(R"({"send": "settings", "bytes": ")" + Hex(bytes) + R"("})");
  }

  ExecutorProcess executor{root};
};

// The command's working speed by its unit, the clamps, and the clock set
// once per command through the executor (never the host's).
TEST_F(DlcSettingsTest, TheCommandSetsSpeedsClampsAndTheClock) {
  struct Case {
    uint8_t unit;
    uint8_t speed;
    uint8_t code;
    uint8_t fillOut;  // checked for code 8
  } cases[] = {{0, 35, 8, 35}, {0, 150, 8, 100}, {1, 37, 7, 0}, {1, 70, 8, 62}, {0, 40, 5, 0}};
  int dates = 0;
  for (const Case& c : cases) {
    SendSettings(Command(c.unit, c.speed));
    ++dates;
    EXPECT_EQ(conf->DSM.WorkingSpeed, c.code) << int(c.unit) << "/" << int(c.speed);
    if (c.code == 8) {
      EXPECT_EQ(conf->DSM.FillOut, c.fillOut) << int(c.unit) << "/" << int(c.speed);
    }
    EXPECT_EQ(conf->Speed.Type, c.unit);
  }
  EXPECT_TRUE(WaitUntil([&] { return ExecutorCount("tool date -u 2024.05.06-07:08:09") == dates; })) << executor.Log();
  EXPECT_TRUE(WaitUntil([&] { return ExecutorCount("tool hwclock -wu") == dates; }));
  EXPECT_EQ(conf->DSM.Drowsiness.Enable, 1);
  EXPECT_EQ(conf->DSM.Drowsiness.WarningSound, 1);
  EXPECT_EQ(conf->DSM.Drowsiness.Sensitivity, 2);
  EXPECT_EQ(conf->DSM.Yawning.Sensitivity, 2);
  EXPECT_EQ(conf->DSM.SoundLevel, 3);
  EXPECT_EQ(conf->DVR.GSensorSensitivity, 3);
  EXPECT_EQ(conf->DVR.RecordRatio, 5);
  EXPECT_TRUE(conf->DSM.HWSwitchLock);

  // Out of range: sensitivity 0, sound level 0, G-sensor 0, ratio 12.
  std::vector<uint8_t> clamped = Command(0, 40);
  clamped[0] = 0x03;
  clamped[6] = 0;
  clamped[8] = 0x01;
  clamped[9] = 12;
  SendSettings(clamped);
  EXPECT_EQ(conf->DSM.Drowsiness.Sensitivity, 2);
  EXPECT_EQ(conf->DSM.SoundLevel, 4);
  EXPECT_EQ(conf->DVR.GSensorSensitivity, 3);
  EXPECT_EQ(conf->DVR.RecordRatio, 3);
  EXPECT_TRUE(log.Contains("[ERR][dlc_manager.cxx:"));

  // No real date (month 13): nothing is set.
  std::vector<uint8_t> month13 = Command(0, 40);
  month13[13] = 13;
  const int before = ExecutorCount("tool date -u");
  SendSettings(month13);
  EXPECT_EQ(ExecutorCount("tool date -u"), before);
}

// The report's own bytes sent back change nothing, also settings whose
// one-bit fields hold more (distraction "Enable" 2, "Camerablock" 3).
TEST_F(DlcSettingsTest, TheReportSentBackChangesNothing) {
  conf->DSM.Distraction.Enable = 2;
  conf->Miscellaneous.Camerablock = 3;
  conf->DSM.HWSwitchLock = true;
  const calib_conf before = *conf;
  std::tm utc{};
  utc.tm_year = 124;
  utc.tm_mon = 4;
  utc.tm_mday = 6;
  const auto report = DLCManager::Instance()->GenSettingReport(utc);
  std::vector<uint8_t> bytes(report.begin() + 2, report.begin() + 22);
  bytes[18] = 0;  // position 20
  bytes[19] = 0;  // position 21: no reboot
  SendSettings(bytes);
  EXPECT_EQ(std::memcmp(&conf->DSM, &before.DSM, sizeof(before.DSM)), 0);
  EXPECT_EQ(std::memcmp(&conf->DVR, &before.DVR, sizeof(before.DVR)), 0);
  EXPECT_EQ(std::memcmp(&conf->Miscellaneous, &before.Miscellaneous, sizeof(before.Miscellaneous)), 0);
  EXPECT_EQ(conf->Speed.Type, before.Speed.Type);
}

// 'V' at position 21: the settings are saved and "DLCMTh" asks for the
// reboot (its signal, SIGQUIT, ends the child here); the reader goes on.
TEST(DlcRebootTest, AVAsksForTheRebootOnTheBackEndsThread) {
  TestRoot root;
  ExecutorProcess executor(root);
  ASSERT_TRUE(executor.Start()) << executor.Output();
  FleetPeerProcess terminal(root, "dlc_terminal.py");
  ASSERT_TRUE(terminal.Start({"--control"})) << terminal.Output();
  ChildProcess device;
  ASSERT_TRUE(device.Start([] {
    DlcNeighbours neighbours;
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
    conf->Miscellaneous.FMSFormat = 2;
    conf->Miscellaneous.FMSBaudrate = 4;
    ASSERT_EQ(DLCManager::Instance()->Start(0, 0), 0);
    ChildProcess::NotifyReady();
    for (;;) pause();
  }));
  ASSERT_TRUE(device.WaitReady());
  ASSERT_TRUE(terminal.WaitForLog("DLC report 1"));
  std::vector<uint8_t> reboot = Command(0, 40);
  reboot[19] = 'V';
  ASSERT_TRUE(terminal.Send(R"({"send": "settings", "bytes": ")" + Hex(reboot) + R"("})"));
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGQUIT);
  EXPECT_NE(executor.Log().find("date -u 2024.05.06-07:08:09"), std::string::npos);
}

}  // namespace
