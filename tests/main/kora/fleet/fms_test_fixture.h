// What every FMS back-end test starts from: the shared state board and the
// settings manager up, the serial format 0 at the terminal's baud rate,
// warning snapshots on and the TCP transport off; tear-down stops the
// back-end before the settings it reads go away.
#ifndef TESTS_MAIN_KORA_FLEET_FMS_TEST_FIXTURE_H_
#define TESTS_MAIN_KORA_FLEET_FMS_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>

#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/fms_manager.h"
#include "main/kora/state/shared_manager.h"

class FmsTestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    conf = ConfigManager::Instance()->GetCalibConf();
    conf->Miscellaneous.FMSFormat = 0;
    conf->Miscellaneous.FMSBaudrate = 4;
    conf->Miscellaneous.Snapshot_option = 0;
    conf->Miscellaneous.Snapshot = true;
    conf->ETH.FMS = false;
  }
  void TearDown() override {
    fms.reset();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  calib_conf* conf = nullptr;
  std::unique_ptr<FMSManager> fms;
};

#endif  // TESTS_MAIN_KORA_FLEET_FMS_TEST_FIXTURE_H_
