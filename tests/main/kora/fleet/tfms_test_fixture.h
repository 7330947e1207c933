// What every Teltonika back-end test without a port starts from: a root,
// the shared state board and the settings (format 6), a transmitter on a
// driven clock whose queue the test reads, and a dispatcher without threads.
#ifndef TESTS_MAIN_KORA_FLEET_TFMS_TEST_FIXTURE_H_
#define TESTS_MAIN_KORA_FLEET_TFMS_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/tfms_file_manager.h"
#include "main/kora/fleet/tfms_manager.h"
#include "main/kora/fleet/tfms_tx_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/main/kora/fleet/teltonika_frames.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_root.h"

class TFMSTestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    conf = ConfigManager::Instance()->GetCalibConf();
    conf->Miscellaneous.FMSFormat = 6;
    board = SharedManager::Board();
    ASSERT_NE(board, nullptr);
    ASSERT_TRUE(TFMSTxManager::Adopt(new TFMSTxManager(clock)));
  }
  void TearDown() override {
    TFMSManager::DeleteBackEnd();
    TFMSFileManager::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }
  // The frames the transmitter queued, oldest first.
  std::vector<teltonika::Bytes> Sent() {
    std::vector<teltonika::Bytes> frames;
    TPacket out;
    while (TFMSTxManager::Instance()->getSendMessage(&out) == 1) frames.push_back(teltonika::Wire(out));
    return frames;
  }
  // What the dispatcher answers to `request`.
  std::vector<teltonika::Bytes> Answers(const teltonika::Bytes& request) {
    TPacket packet = teltonika::Packet(request);
    manager.ProcessMessage(&packet);
    return Sent();
  }

  TestRoot root;
  FakeClock clock;
  calib_conf* conf = nullptr;
  SharedData* board = nullptr;
  TFMSManager manager{clock};  // its dispatch only (no port, no threads)
};

#endif  // TESTS_MAIN_KORA_FLEET_TFMS_TEST_FIXTURE_H_
