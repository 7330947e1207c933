// FleetEventGate: the warning events that the serial fleet back-ends (DLC,
// Geotab) report to their terminal, and their options. At its start a
// back-end loads the snapshot option and the five warnings' enables from
// the settings; an event is on while the algorithm reports it, its warning
// is enabled and the speed has reached its working speed (the warning's
// own when the board's speed type is per warning, else the common one).
#ifndef MAIN_KORA_FLEET_FLEET_EVENT_GATE_H_
#define MAIN_KORA_FLEET_FLEET_EVENT_GATE_H_

#include <array>

struct calib_conf;
class SharedData;

class FleetEventGate {
 public:
  enum Event { kDrowsiness = 0, kDistraction, kYawning, kPhone, kSmoking, kEvents };
  using Events = std::array<bool, kEvents>;

  // The "Snapshot_option" setting and each warning's "Enable".
  void LoadOptions(const calib_conf& conf);
  // Events as clips instead of still snapshots.
  bool snapshotOption() const { return mSnapshotOption; }
  // Which events are on now, at `speed` (km/h).
  Events Active(const SharedData& board, int speed) const;

 private:
  bool mSnapshotOption = false;
  Events mEnabled{};
};

#endif  // MAIN_KORA_FLEET_FLEET_EVENT_GATE_H_
