// The camera messages the device receives (HELLO, FRAME) as the capture
// node stand-in reads them: any bytes, cut anywhere.
#include <cstddef>
#include <cstdint>

#include "platform/camera_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the stream is cut into reads.
  const size_t step = 1 + data[0] % 32;
  CameraWire::Decoder decoder;
  for (size_t at = 1; at < size; at += step) {
    decoder.Feed(data + at, at + step <= size ? step : size - at);
    CameraWire::Message message;
    while (decoder.Next(&message) == CameraWire::Decoder::kMessage) {
      if (message.type == CameraWire::kHello) CameraWire::ValidFormat(message);
      if (message.type == CameraWire::kFrame) CameraWire::ValidFrame(message, 5, 1382400);
      if (CameraWire::Encode(message).empty()) __builtin_trap();  // every decoded message encodes again
    }
  }
  return 0;
}
