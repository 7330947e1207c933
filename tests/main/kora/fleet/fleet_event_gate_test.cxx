// FleetEventGate, the DLC and Geotab back-ends' warning events: an event is
// on only while the algorithm reports it, its warning is enabled and the
// speed has reached the working speed (the warning's own or the common one,
// as the board's speed type says).
#include "main/kora/fleet/fleet_event_gate.h"

#include <gtest/gtest.h>

#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_data.h"

namespace {

using Events = FleetEventGate::Events;

TEST(FleetEventGateTest, AnEventIsOnWhileReportedEnabledAndFastEnough) {
  ConfigManager* settings = ConfigManager::Instance();
  calib_conf& conf = *settings->GetCalibConf();
  conf.Miscellaneous.Snapshot_option = 1;
  conf.DSM.Drowsiness.Enable = 1;
  conf.DSM.Distraction.Enable = 1;
  conf.DSM.Yawning.Enable = 1;
  conf.DSM.Phone.Enable = 1;
  conf.DSM.Smoking.Enable = 0;
  conf.DSM.TestMode = 0;
  settings->SetWarnSpeed(30, WORKING_SPEED_ALL);  // the common speed too
  settings->SetWarnSpeed(50, WORKING_SPEED_PHONE);
  FleetEventGate gate;
  gate.LoadOptions(conf);
  EXPECT_TRUE(gate.snapshotOption());

  SharedData board;
  TagPSRResult psr{};
  psr.word[0] = 0x02 | 0x04;  // phone, smoking
  board.SetPsr(psr);
  struct Case {
    const char* what;
    DSM::WORKING_SPEED_TYPE type;
    unsigned pfid;
    int speed;
    Events on;  // drowsiness, distraction, yawning, phone, smoking (disabled)
  };
  const unsigned kAllFace = 0x60 | 0x0C | 0x600;
  const Case cases[] = {
      {"below every speed", DSM::DETAIL_WORKING_SPEED, kAllFace, 29, {false, false, false, false, false}},
      {"at the warnings' own speed", DSM::DETAIL_WORKING_SPEED, kAllFace, 30, {true, true, true, false, false}},
      {"at the phone's own speed", DSM::DETAIL_WORKING_SPEED, kAllFace, 50, {true, true, true, true, false}},
      {"the common speed for all", DSM::SINGLE_WORKING_SPEED, kAllFace, 30, {true, true, true, true, false}},
      {"one bit of each face event", DSM::DETAIL_WORKING_SPEED, 0x20 | 0x04 | 0x200, 30, {true, true, true, false, false}},
      {"nothing reported by the face", DSM::DETAIL_WORKING_SPEED, 0, 90, {false, false, false, true, false}},
  };
  for (const Case& c : cases) {
    settings->SetDetectSpeedType(c.type);
    board.SetDetSpeedMode(false);
    board.SetPfid(c.pfid);
    EXPECT_EQ(gate.Active(board, c.speed), c.on) << c.what;
  }
  ConfigManager::Destroy();
}

}  // namespace
