// CanEncoder: the vehicle's state as the data bytes of its CAN frames, by
// the inverse of the device's decoding (main/kora/serial/vehicle_signal_decoder.h)
// with the same layout, so what the device reads back is what the scenario
// says (speed to the km/h, engine speed to a scale step, the seat belt on
// the CAN path).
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
  // Every identifier the layout gives a signal, each once, the speed's first
  // (none when no signal is configured).
  std::vector<uint32_t> Identifiers() const;
  // The speed's identifier (0: none).
  uint32_t SpeedId() const { return mLayout.speed().id; }

 private:
  VehicleSignalDecoder mLayout{"sim_micom"};
};

#endif  // SIM_MICOM_CAN_ENCODER_H_
