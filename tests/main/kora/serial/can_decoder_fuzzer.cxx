// The vehicle-signal decoder under any _CAN_DATA settings block (the web,
// the interlock and vehicle profiles write it) and any data bytes: no read
// outside the eight data bytes, no division by zero, no undefined cast.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "main/kora/config/calib_conf.h"
#include "main/kora/serial/vehicle_signal_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(_CAN_DATA) + 1) return 0;
  _CAN_DATA can;
  std::memcpy(&can, data, sizeof(can));
  const bool factory = (data[sizeof(can)] & 1) != 0;
  VehicleSignalDecoder decoder("fuzz");
  decoder.Configure(can, factory);
  const uint8_t* rest = data + sizeof(can) + 1;
  size_t left = size - sizeof(can) - 1;
  while (left >= 12) {
    uint32_t id;
    std::memcpy(&id, rest, sizeof(id));
    const uint8_t* canData = rest + 4;
    volatile unsigned sum = 0;
    if (decoder.Matches(VehicleSignal::kSpeed, id)) sum += decoder.Speed(canData);
    if (decoder.Matches(VehicleSignal::kRpm, id)) sum += decoder.Rpm(canData);
    for (VehicleSignal s : {VehicleSignal::kLeft, VehicleSignal::kRight, VehicleSignal::kBrake}) {
      if (decoder.Matches(s, id)) sum += decoder.On(s, canData);
    }
    (void)sum;
    rest += 12;
    left -= 12;
  }
  return 0;
}
