// What the simulated vehicle does over time, and how its CAN frames are laid
// out: the board's .board/vehicle.json, written by layout-root from the
// scenario's "vehicle" lines and the settings the device reads:
//   {"layout": {"Speed": {"Type", "Mid", "Mpos", "Lpos", "Factor", "Base"},
//               "Left"|"Right"|"Brake": {"Type", "Id", "Pos", "PosBit", "Active"},
//               "RPM": {"Type", "Mid", "Mpos", "Lpos", "Factor"},
//               "SeatBelt": {"Type", "Id", "Pos", "PosBit", "Active"},
//               "CANTx": {"can_tx_en", "can_tx_id1", "can_tx_id2"}},
//    "spans": [{"from": s, "to": s, "speed": km/h, "rpm": n,
//               "left": bool, "right": bool, "brake": bool, "belt": bool,
//               "ignition": bool, "voltage": V, "source": n,
//               "mainpower_lost": bool}, ...]}
// The belt counts as fastened when "belt" is true; the ignition is on, the
// supply 12.0 V, the power source 0 and main power present unless a span
// says otherwise (the CAN path's micro-controller reports them).
// A span holds from <= t < to (of overlapping spans, the one that began
// last); outside every span the vehicle stands still with everything off. Missing layout keys keep the settings' defaults.
#ifndef SIM_MICOM_VEHICLE_PLAN_H_
#define SIM_MICOM_VEHICLE_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "main/kora/config/calib_conf.h"

struct VehicleState {
  double speed = 0;  // km/h
  double rpm = 0;
  bool left = false;
  bool right = false;
  bool brake = false;
  bool belt = false;  // fastened
  // The power side, as the CAN path's micro-controller measures it.
  bool ignition = true;
  double voltage = 12.0;  // V
  int source = 0;         // power-source code (8: accessory)
  bool mainPowerLost = false;

  bool operator==(const VehicleState& other) const {
    return speed == other.speed && rpm == other.rpm && left == other.left && right == other.right &&
           brake == other.brake && belt == other.belt && ignition == other.ignition &&
           voltage == other.voltage && source == other.source && mainPowerLost == other.mainPowerLost;
  }
  bool operator!=(const VehicleState& other) const { return !(*this == other); }
  // "60 km/h, left, brake, belt"
  std::string Describe() const;
  // "12.0 V, ignition on[, main power lost]"
  std::string DescribePower() const;
};

class VehiclePlan {
 public:
  static constexpr size_t kMaxSpans = 10000;

  VehiclePlan();

  // False (and why) when the text is not such an object.
  bool Parse(const std::string& text, std::string* error);
  VehicleState At(double seconds) const;
  const _CAN_DATA& layout() const { return mLayout; }
  // The status frames' identifiers (0: none).
  uint32_t statusId1() const { return static_cast<uint32_t>(mLayout.can_tx_id1); }
  uint32_t statusId2() const { return static_cast<uint32_t>(mLayout.can_tx_id2); }

 private:
  struct Span {
    double from;
    double to;
    VehicleState state;
  };
  _CAN_DATA mLayout;
  std::vector<Span> mSpans;
};

#endif  // SIM_MICOM_VEHICLE_PLAN_H_
