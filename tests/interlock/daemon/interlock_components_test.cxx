// The master's cycles towards the components of an installation: scripted
// components in a LAN namespace behind eth0 register with the daemon,
// receive the interlock-done request and keep-alives on their own
// address:38814, and kora7's stand-in hears when the phone comes and goes.
// Periods are shortened; the test runs in network namespaces of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interlock/common/interlock_log.h"
#include "interlock/interlock_api_interlock.h"
#include "interlock/interlock_device_manager.h"
#include "interlock/interlock_sock_manager.h"
#include "main/kora/base/device_debug.h"
#include "tests/interlock/common/interlock_test_frames.h"
#include "tests/interlock/daemon/daemon_rig.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;

constexpr char kPhone[] = "192.168.77.40";
constexpr char kCamera[] = "192.168.77.30";

class InterlockComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mBefore = InterlockLog::SetSink([](const char* message) { DeviceDebug::Print(7, "%s", message); });
    ASSERT_TRUE(mLan.Start());
    ASSERT_TRUE(mStandIn.Start());
    InterlockTimings timings;
    timings.pass = milliseconds(20);
    timings.keepalivePasses = 10;
    timings.replyTimeout = milliseconds(500);
    timings.clientIoTimeout = milliseconds(500);
    mDevices = std::make_unique<InterlockDeviceManager>(2, 1, timings);
    ASSERT_EQ(mDevices->setInterlockAPIHandle(), 1);
    ASSERT_EQ(mDevices->Start(0, 0), 0);
    mServer = std::make_unique<InterlockSockManager>([this] { return mDevices->getInterlockAPIHandle(); }, timings);
    ASSERT_EQ(mServer->Start(0, 0), 0);
    ASSERT_TRUE(WaitUntil([] { return Listening(); }));
  }

  void TearDown() override {
    mServer.reset();
    mDevices.reset();
    InterlockLog::SetSink(mBefore);
  }

  // The phone-state frames kora7 received: the connected flag of each.
  std::vector<int> PhoneStates() const {
    std::vector<int> states;
    for (const Bytes& frame : mStandIn.Frames()) {
      if (frame.size() == 24 && frame[4] == 0) states.push_back(frame[19]);
    }
    return states;
  }

  TestRoot mRoot;
  LanSide mLan{mRoot};
  LegacyStandIn mStandIn{mRoot};
  LogCapture mLog;
  InterlockLog::Sink mBefore = nullptr;
  std::unique_ptr<InterlockDeviceManager> mDevices;
  std::unique_ptr<InterlockSockManager> mServer;
};

TEST_F(InterlockComponentsTest, APhoneIsToldTheInterlockIsDoneAndRemovedWhenItFallsSilent) {
  ASSERT_TRUE(mLan.StartComponent(kPhone, 4000));
  ASSERT_TRUE(WaitUntil([this] { return mLan.Recorded(kPhone, "registered 4001 28"); }))
      << ::testing::PrintToString(mLan.Record(kPhone));
  // The interlock-done request (23 bytes) reaches it; it confirms; kora7
  // hears the phone came (type 0, 24 bytes, flag 1).
  ASSERT_TRUE(WaitUntil([this] { return mLan.Recorded(kPhone, "request 5 23"); }));
  ASSERT_TRUE(WaitUntil([this] { return PhoneStates() == std::vector<int>{1}; }));
  InterlockAPIINTERLOCK* api = mDevices->getInterlockAPIHandle();
  ASSERT_TRUE(WaitUntil([api] {
    const auto table = api->ComponentTable();
    return table.size() == 1 && table[0].info_done == 1;
  }));
  // Keep-alives (31 bytes) while it answers.
  ASSERT_TRUE(WaitUntil([this] { return mLan.Recorded(kPhone, "request 7 31"); }));
  EXPECT_EQ(api->ComponentTable().size(), 1u);

  mLan.SetControl(kPhone, "silent");
  ASSERT_TRUE(WaitUntil([api] { return api->ComponentTable().empty(); }));
  EXPECT_TRUE(mLog.Contains("Component ID[004001] Alive remain count : [2]"));
  EXPECT_TRUE(mLog.Contains("Component ID[004001] Alive remain count : [1]"));
  EXPECT_TRUE(mLog.Contains("Component ID[004001] Alive remain count : [0]"));
  ASSERT_TRUE(WaitUntil([this] { return PhoneStates() == std::vector<int>{1, 0}; }));

  const Bytes table = Exchange(TestFrame(6, {}, 4001, 0));
  ASSERT_EQ(table.size(), 28u);
  EXPECT_EQ(Be32At(table, 15), 9u);
  EXPECT_EQ(table[23], 0);
}

TEST_F(InterlockComponentsTest, AComponentThatDoesNotConfirmIsRemovedAtOnceAndNoCycleRepeats) {
  ASSERT_TRUE(mLan.StartComponent(kCamera, 3000, "silent"));
  ASSERT_TRUE(WaitUntil([this] { return mLan.Recorded(kCamera, "registered 3001 28"); }));
  ASSERT_TRUE(mLog.WaitFor("remove app flag"));
  InterlockAPIINTERLOCK* api = mDevices->getInterlockAPIHandle();
  ASSERT_TRUE(WaitUntil([api] { return api->ComponentTable().empty(); }));
  ASSERT_TRUE(WaitUntil([api] { return api->getInformFlag(); }));
  // Nothing is left to tell: no further cycle starts (one cycle per
  // registration, each after the one before has ended).
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(mDevices->InformCycles(), 1);
  EXPECT_TRUE(PhoneStates().empty());
}

// Registrations on client threads while the interlock-done cycles and
// keep-alives run on the device manager's side (a ThreadSanitizer build
// checks the sharing).
TEST_F(InterlockComponentsTest, RegistrationsWhileTheCyclesRun) {
  std::vector<std::thread> clients;
  std::vector<size_t> replies(20);
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([i, &replies] {
      replies[i] = Exchange(TestFrame(3, {static_cast<uint8_t>(i & 1)}, 5000 + i, 0)).size();
    });
  }
  for (std::thread& client : clients) client.join();
  // Every registration was answered with its component ID.
  EXPECT_EQ(replies, std::vector<size_t>(20, 28u));
  EXPECT_TRUE(mLog.Contains("src 0 dst 5001"));
  // All came from 127.0.0.1, so each replaced the one before it: the table
  // never holds more than one entry for them (a cycle may already have
  // removed it).
  InterlockAPIINTERLOCK* api = mDevices->getInterlockAPIHandle();
  EXPECT_LE(api->ComponentTable().size(), 1u);
}

// A slave waits, preparing, until it is told the interlock is done, then
// reads the table and locks; it sends no keep-alives.
TEST_F(InterlockComponentsTest, ASlaveStaysPreparingUntilToldTheInterlockIsDone) {
  InterlockTimings timings;
  timings.pass = milliseconds(20);
  timings.keepalivePasses = 2;
  mServer.reset();
  mDevices = std::make_unique<InterlockDeviceManager>(2, 2, timings);
  ASSERT_EQ(mDevices->setInterlockAPIHandle(), 1);
  InterlockAPIINTERLOCK* api = mDevices->getInterlockAPIHandle();
  _componentTable camera;
  camera.id = 3001;
  camera.ip = 0xC0A84D1E;  // kCamera
  api->addComponentTable(camera);
  api->SetInfoDone(3001);
  ASSERT_TRUE(mLan.StartComponent(kCamera, 3000));
  ASSERT_EQ(mDevices->Start(0, 0), 0);
  ASSERT_TRUE(mLog.WaitFor("SLAVE : SYSTEM PREPARING !!!!!!"));
  EXPECT_FALSE(api->getInterlockSystem_Lock());

  api->InformDoneWakeUp();
  ASSERT_TRUE(WaitUntil([api] { return api->getInterlockSystem_Lock(); }));
  // The component heard nothing from a slave but its own registration.
  for (const std::string& line : mLan.Record(kCamera)) EXPECT_EQ(line.rfind("request", 0), std::string::npos) << line;
  EXPECT_FALSE(mLog.Contains("sub connect ip"));
}

}  // namespace
