// Any bytes from the GPS module's line through the receiver's per-byte
// reader (UBX lengths, resynchronisation, the 256-byte line wrap) and the
// take-over of what a completed sentence set. No port is opened and the
// fix never becomes valid here, so no command is run.
#include <cstddef>
#include <cstdint>

#include "main/kora/device/device_gps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DeviceGps* receiver = new DeviceGps("/dev/ttyS7", SERIAL_BAUDRATE_9600, SERIAL_DATABITS_8, false);
  for (size_t i = 0; i < size; ++i) {
    unsigned int mask = 0;
    if (receiver->Feed(data[i], &mask) == 1) receiver->OnParse(mask);
  }
  return 0;
}
