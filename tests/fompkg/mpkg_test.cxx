// The mpkg entry points: what the micro-controller link publishes reaches the
// shared state board; the CAN link's entries build the one DeviceCan without
// starting it, and once started a refresh hands the new settings over before
// it returns. Singletons cannot be reset: those cases run in a child.
#include "fompkg/mpkg.h"

#include <gtest/gtest.h>
#include <linux/can.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "fompkg/device_can.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

// Each test gets a fresh SharedManager and ConfigManager from SetUp and has both destroyed in
// TearDown, in the reverse order of their Init calls.
class MpkgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The refresh test opens can0, so that folder must exist under the test root before any socket
    // looks for it.
    std::filesystem::create_directories(root.path() + CanSocket::kBusFolder + "/can0");
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    board = SharedManager::Board();
  }
  void TearDown() override {
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }
  // The test passes only if the child exits with status 0; a child that ends without an exit
  // status fails the has_value check.
  void InChild(const std::function<void()>& body) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(body));
    const auto status = child.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }

  TestRoot root;
  SharedData* board = nullptr;
};

TEST_F(MpkgTest, MicroControllerFactsReachTheBoard) {
  // The board keeps the voltage in tenths, and the division truncates: 12000 mV is stored as 1200,
  // and 11805 mV as 1180 rather than 1181.
  mpkgMicomSetPowerInfo(12000, 1);
  EXPECT_EQ(board->PowerVoltage.load(), 1200u);
  EXPECT_EQ(board->Ignition.load(), 1);
  mpkgMicomSetPowerInfo(11805, 0);
  EXPECT_EQ(board->PowerVoltage.load(), 1180u);
  EXPECT_EQ(board->Ignition.load(), 0);
  mpkgMicomSetVersion(1, 4);
  int major = 0, minor = 0;
  board->GetMicomVersion(major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 4);
  mpkgMicomSetUpdateStatus(3);
  EXPECT_EQ(board->GetMCU_UpdateStatus(), 3);
}

TEST_F(MpkgTest, EntriesBeforeTheStartBuildTheLinkAndStartNothing) {
  InChild([] {
    // At the start the child has no DeviceCan, so this checks that the calls below create it.
    EXPECT_FALSE(android::Singleton<fompkg::DeviceCan>::hasInstance());
    mpkgTxStart(true);
    mpkgSetSpeedFactor();
    mpkgSetRpmFactor();
    mpkgCanRefresh();  // no thread: returns at once
    ASSERT_TRUE(android::Singleton<fompkg::DeviceCan>::hasInstance());
    fompkg::DeviceCan& can = android::Singleton<fompkg::DeviceCan>::getInstance();
    // The entries created the link, but it has no queued looper work and no open socket: nothing
    // was started.
    EXPECT_TRUE(can.LooperEmpty());
    EXPECT_FALSE(can.SocketOpen());
  });
}

TEST_F(MpkgTest, RefreshPutsNewSettingsInForceBeforeItReturns) {
  InChild([&] {
    calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
    conf->Speed.Signal = 0;  // the vehicle's speed is the main one
    _CAN_DATA& can = conf->CAN;
    // 0x316 is the identifier that send() uses below, and the speed goes in data byte 6.
    can.Speed = {10, 0x316, 6, 0, 8, 5000, 0, {}};
    mpkgCanStart();
    fompkg::DeviceCan& link = android::Singleton<fompkg::DeviceCan>::getInstance();
    // Sending before the looper runs and the socket is open could lose the first frame, so the
    // test waits for both.
    ASSERT_TRUE(WaitUntil([&] { return !link.LooperEmpty() && link.SocketOpen(); }));
    CanSocket peer;
    ASSERT_TRUE(peer.Open("can0"));
    ASSERT_TRUE(peer.Bind());
    // Each frame carries 8 data bytes, and only byte 6, the speed, is set.
    const auto send = [&](canid_t id, uint8_t speed) {
      can_frame frame{};
      frame.can_id = id;
      frame.can_dlc = 8;
      frame.data[6] = speed;
      ASSERT_TRUE(peer.Send(&frame, CAN_MTU));
    };
    send(0x316, 60);
    // Seeing 60 on the board proves the first settings are in force before they are changed.
    ASSERT_TRUE(WaitUntil([&] { return board->GetSpeed() == 60u; }));
    can.Speed.Mid = 0x18FEF100;
    mpkgCanRefresh();
    // The filters are read right after mpkgCanRefresh returns, with no wait, so the refresh must
    // already have handed them to the running link.
    ASSERT_FALSE(link.filters().empty());
    EXPECT_EQ(link.filters()[0].can_id, 0x18FEF100u);
    // The 29-bit extended mask means the filter compares the full identifier, since 0x18FEF100
    // does not fit in 11 bits.
    EXPECT_EQ(link.filters()[0].can_mask, static_cast<canid_t>(CAN_EFF_MASK));
    send(0x316, 70);  // no longer taken
    // CAN_EFF_FLAG marks the frame as using an extended identifier, which the new filter matches.
    send(0x18FEF100 | CAN_EFF_FLAG, 80);
    EXPECT_TRUE(WaitUntil([&] { return board->GetSpeed() == 80u; }));
  });
}

}  // namespace
