// CanEncoder: the vehicle's state as the data bytes of its CAN frames, by
// the inverse of the device's decoding (main/kora/serial/vehicle_signal_decoder.h)
// with the same layout, so what the device reads back is what the scenario
// says (speed to the km/h, engine speed to a scale step).
#ifndef SIM_MICOM_CAN_ENCODER_H_
#define SIM_MICOM_CAN_ENCODER_H_

#include <array>
#include <cstdint>
#include <vector>

#include "main/kora/serial/vehicle_signal_decoder.h"
#include "sim/micom/vehicle_plan.h"

class CanEncoder {
 public:
  explicit CanEncoder(const _CAN_DATA& layout);

  // The data bytes of the frame `id` for `state`: every signal the layout
  // puts in that frame.
  std::array<uint8_t, 8> Data(uint32_t id, const VehicleState& state) const;

 private:
  VehicleSignalDecoder mLayout{"sim_micom"};
};

#endif  // SIM_MICOM_CAN_ENCODER_H_
