// What the simulated vehicle does over time, and how its CAN frames are laid
// out: the board's .board/vehicle.json, written by layout-root from the
// scenario's "vehicle" lines and the settings the device reads:
//   {"layout": {"Speed": {"Type", "Mid", "Mpos", "Lpos", "Factor", "Base"},
//               "Left"|"Right"|"Brake": {"Type", "Id", "Pos", "PosBit", "Active"},
//               "RPM": {"Type", "Mid", "Mpos", "Lpos", "Factor"}},
//    "spans": [{"from": s, "to": s, "speed": km/h, "rpm": n,
//               "left": bool, "right": bool, "brake": bool}, ...]}
// A span holds from <= t < to (of overlapping spans, the one that began
// last); outside every span the vehicle stands still with everything off. Missing layout keys keep the settings' defaults.
#ifndef SIM_MICOM_VEHICLE_PLAN_H_
#define SIM_MICOM_VEHICLE_PLAN_H_

#include <cstddef>
#include <string>
#include <vector>

#include "main/kora/config/calib_conf.h"

struct VehicleState {
  double speed = 0;  // km/h
  double rpm = 0;
  bool left = false;
  bool right = false;
  bool brake = false;

  bool operator==(const VehicleState& other) const {
    return speed == other.speed && rpm == other.rpm && left == other.left && right == other.right &&
           brake == other.brake;
  }
  bool operator!=(const VehicleState& other) const { return !(*this == other); }
  // "60 km/h, left, brake"
  std::string Describe() const;
};

class VehiclePlan {
 public:
  static constexpr size_t kMaxSpans = 10000;

  VehiclePlan();

  // False (and why) when the text is not such an object.
  bool Parse(const std::string& text, std::string* error);
  VehicleState At(double seconds) const;
  const _CAN_DATA& layout() const { return mLayout; }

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
