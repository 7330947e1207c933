// The FMS back-end against the simulated fleet terminal
// (sim/fleet/fms_terminal.py, FleetPeerProcess), which reads every frame
// with its own frame code and logs it: the start-up frames of each format,
// an event clip over TCP put together by the terminal, a vehicle profile
// (imported: acknowledged and the process asks for its reboot; refused:
// acknowledgement 3) and a firmware download (blocks acknowledged, the
// install failing without a system update: acknowledgement 4).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "main/kora/config/config_manager.h"
#include "main/kora/config/secret_settings.h"
#include "main/kora/fleet/fms_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/main/kora/fleet/fms_test_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/executor_process.h"
#include "tests/support/fleet_peer_process.h"
#include "tests/support/read_host_file.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

constexpr char kTcpAddress[] = "127.0.0.1:9100";

class FmsTerminalTest : public FmsTestFixture {
 protected:
  void StartFms() {
    fms = std::make_unique<FMSManager>();
    ASSERT_EQ(fms->Start(0, 0), 0);
  }

  TestRoot root;
  FleetPeerProcess terminal{root};
  RecordingNeighbours neighbours;
};

struct FormatCase {
  const char* name;
  int format;
  const char* startFrame;  // the terminal's words for each of the five
  const char* thenFrame;   // and for what follows
};

class FmsTerminalFormatTest : public FmsTerminalTest, public ::testing::WithParamInterface<FormatCase> {};

// Five settings (or configuration) frames, then status frames, or change
// frames once an event bit changes.
TEST_P(FmsTerminalFormatTest, FiveStartFramesThenTheFormatsOwn) {
  const FormatCase& c = GetParam();
  conf->Miscellaneous.FMSFormat = c.format;
  ASSERT_TRUE(terminal.Start({"--serial", "--format", std::to_string(c.format)})) << terminal.Output();
  StartFms();
  ASSERT_TRUE(terminal.WaitForLog(std::string("serial ") + c.startFrame + " 5, sum ok")) << terminal.Log();
  SharedManager::Board()->SetCameraCovered(true);  // a change frame's bit 6, whatever the speed
  ASSERT_TRUE(terminal.WaitForLog(std::string("serial ") + c.thenFrame)) << terminal.Log();
  EXPECT_EQ(terminal.Count(std::string(c.startFrame) + " 6"), 0) << terminal.Log();
  for (const char* bad : {"BAD", "skipped"}) EXPECT_EQ(terminal.Count(bad), 0) << terminal.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FmsTerminalFormatTest,
    ::testing::Values(FormatCase{"status", 0, "settings frame", "status, sum ok"},
                      FormatCase{"newer_configuration", 8, "config frame", "status, sum ok"},
                      FormatCase{"change", 1, "settings frame", "change frame, end ok, events camera covered"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// A clip the media library finished goes to the terminal over TCP in
// 512 KiB blocks, each acknowledged; the terminal puts it together.
TEST_F(FmsTerminalTest, AClipGoesOverTcpInHalfMegabyteBlocks) {
  conf->ETH.FMS = true;
  std::snprintf(conf->ETH.FMSIIP, sizeof(conf->ETH.FMSIIP), "127.0.0.1");
  conf->ETH.FMSIPORT = 9100;
  conf->Miscellaneous.Snapshot_option = 1;
  ASSERT_TRUE(terminal.Start({"--serial", "--tcp", kTcpAddress})) << terminal.Output();
  std::string clip(600 * 1024, '\0');
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>(i * 7 + i / 4096);
  root.WriteFile("/mnt/sdcard/DSM/clip.mp4", clip);
  StartFms();
  neighbours.SetTrevoResult(1);
  fms->Snapshot(SNAPSHOT_DROWSINESS, false);
  ASSERT_EQ(neighbours.Count("Trevo::CreateFile 1"), 1u);
  char path[] = "/mnt/sdcard/DSM/clip.mp4";
  ASSERT_TRUE(fms->Callback(path, nullptr));
  ASSERT_TRUE(terminal.WaitForLog("tcp clip events 0x01, 2 blocks, 614400 bytes, saved clip-001.mp4"))
      << terminal.Log();
  EXPECT_EQ(terminal.Count("tcp clip block 1/2, events 0x01, 524288 bytes, sum ok, acknowledged 1"), 1)
      << terminal.Log();
  EXPECT_EQ(terminal.Count("tcp clip block 2/2, events 0x01, 90112 bytes, sum ok, acknowledged 1"), 1);
  EXPECT_EQ(ReadHostFile(root.Path("/.board/fleet/clip-001.mp4")), clip);
  EXPECT_TRUE(WaitUntil([&] { return fms->FreeClipRecords() == 4; }));
  EXPECT_EQ(terminal.Count("BAD"), 0) << terminal.Log();
}

// Firmware blocks are acknowledged one by one into /tmp/update.zip (0600);
// without a system update that takes it the install fails: 4.
TEST_F(FmsTerminalTest, AFirmwareDownloadWithoutAnUpdateEndsWithFour) {
  ASSERT_TRUE(terminal.Start({"--serial"})) << terminal.Output();
  StartFms();
  ASSERT_TRUE(terminal.WaitForLog("serial status, sum ok"));
  std::string firmware(10000, '\0');
  for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<char>(i % 251);
  root.WriteFile("/.board/firmware.zip", firmware);
  ASSERT_TRUE(terminal.Send(R"({"send": "firmware", "file": ")" + root.Path("/.board/firmware.zip") +
                            R"(", "block": 4096})"));
  ASSERT_TRUE(terminal.WaitForLog("serial firmware download ended by the box (4)")) << terminal.Log();
  EXPECT_EQ(terminal.Count("serial acknowledgement 1 from the box"), 2) << terminal.Log();
  EXPECT_EQ(neighbours.Count("SysUpdate::CheckUpdateFile"), 1u);
  EXPECT_EQ(ReadHostFile(root.Path("/tmp/update.zip")), firmware);
  struct stat info {};
  ASSERT_EQ(stat(root.Path("/tmp/update.zip").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Status frames again once the download is over.
  const int before = terminal.Count("serial status, sum ok");
  EXPECT_TRUE(terminal.WaitForLog("serial status, sum ok", before + 5));
}

// A vehicle profile the device can open is imported, acknowledged (1) and
// the process asks for its reboot (its power-off signal, SIGQUIT, ends the
// child here); one it cannot open is answered with 3 and changes nothing.
TEST(FmsTerminalProfileTest, AProfileIsImportedAndRebootsOrIsRefusedWithThree) {
  TestRoot root;
  ExecutorProcess executor(root);
  ASSERT_TRUE(executor.Start()) << executor.Output();
  FleetPeerProcess terminal(root);
  ASSERT_TRUE(terminal.Start({"--serial"})) << terminal.Output();
  ChildProcess device;
  ASSERT_TRUE(device.Start([] {
    RecordingNeighbours neighbours;
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
    conf->Miscellaneous.FMSFormat = 0;
    conf->Miscellaneous.FMSBaudrate = 4;
    conf->DSM.SoundLevel = 1;
    FMSManager fms;
    ASSERT_EQ(fms.Start(0, 0), 0);
    ChildProcess::NotifyReady();
    for (;;) pause();
  }));
  ASSERT_TRUE(device.WaitReady());
  ASSERT_TRUE(terminal.WaitForLog("serial status, sum ok"));

  root.WriteFile("/.board/garbage.dat", std::string(64, 'g'));
  ASSERT_TRUE(terminal.Send(R"({"send": "profile", "file": ")" + root.Path("/.board/garbage.dat") + R"("})"));
  ASSERT_TRUE(terminal.WaitForLog("serial acknowledgement 3 from the box")) << terminal.Log();
  EXPECT_TRUE(device.running());

  // Encrypted as an operator's tool does, with the device's phrase.
  root.WriteFile("/.board/profile.ini", "[DSM]\nsound_level=2\n");
  const std::string command = "openssl aes-128-ecb -e -in '" + root.Path("/.board/profile.ini") + "' -out '" +
                              root.Path("/.board/profile.dat") + "' -pass env:KORA7_TEST_PHRASE 2>/dev/null";
  setenv("KORA7_TEST_PHRASE", SecretSettings::VehicleProfilePassphrase().c_str(), 1);
  ASSERT_EQ(std::system(command.c_str()), 0);
  unsetenv("KORA7_TEST_PHRASE");
  ASSERT_TRUE(terminal.Send(R"({"send": "profile", "file": ")" + root.Path("/.board/profile.dat") + R"("})"));
  ASSERT_TRUE(terminal.WaitForLog("serial acknowledgement 1 from the box")) << terminal.Log();
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGQUIT);
  EXPECT_FALSE(root.Exists("/tmp/vehicle_rcv"));
}

}  // namespace
