// The frame-mark decoder on any picture: the first two bytes choose the
// width (the height follows from the size), the rest is the luma plane.
#include <cstddef>
#include <cstdint>

#include "sim/common/frame_mark.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int width = 1 + ((data[0] << 8) | data[1]) % 2048;
  const size_t pixels = size - 2;
  const int height = static_cast<int>(pixels / static_cast<size_t>(width));
  FrameMark::Decode(data + 2, width, height);
  return 0;
}
