/*
 * Stores a back-end's event options once through LoadOptions; Active then combines them with the
 * live board flags and a speed on each call, and reads no other stored state.
 */
#include "main/kora/fleet/fleet_event_gate.h"

#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/config/calib_conf.h"
#include "main/kora/state/shared_data.h"

void FleetEventGate::LoadOptions(const calib_conf& conf) {
  mSnapshotOption = conf.Miscellaneous.Snapshot_option != 0;
  mEnabled[kDrowsiness] = conf.DSM.Drowsiness.Enable != 0;
  mEnabled[kDistraction] = conf.DSM.Distraction.Enable != 0;
  mEnabled[kYawning] = conf.DSM.Yawning.Enable != 0;
  mEnabled[kPhone] = conf.DSM.Phone.Enable != 0;
  mEnabled[kSmoking] = conf.DSM.Smoking.Enable != 0;
}

FleetEventGate::Events FleetEventGate::Active(const SharedData& board, int speed) const {
  const unsigned pfid = board.GetPfid();
  TagPSRResult psr{};
  board.GetPsr(psr);
  struct Reported {
    bool on;
    int warnSpeed;
  };
  // Drowsiness, distraction and yawning come from pfid bits, phone and smoking from the first PSR
  // word, and each row keeps its warning's own speed.
  const Reported reported[kEvents] = {
      {(pfid & 0x60) != 0, board.GetWarnDrowSpeed()},        // kDrowsiness
      {(pfid & 0x0C) != 0, board.GetWarnDistSpeed()},        // kDistraction
      {(pfid & 0x600) != 0, board.GetWarnYawnSpeed()},       // kYawning
      {(psr.word[0] & 0x02) != 0, board.GetWarnPhoneSpeed()},  // kPhone
      {(psr.word[0] & 0x04) != 0, board.GetWarnSmokeSpeed()},  // kSmoking
  };
  const bool perEvent = board.GetSpeedType() != 0;
  Events active{};
  for (int i = 0; i < kEvents; ++i) {
    // Example: with per-warning speeds, a drowsiness speed of 40 and a speed of 30, drowsiness
    // stays off even while it is reported and enabled.
    const int gate = perEvent ? reported[i].warnSpeed : board.GetWarnCommonSpeed();
    active[i] = reported[i].on && mEnabled[i] && speed >= gate;
  }
  return active;
}
