// The live stream queues' reader on message bodies of any length: a unit
// within the bytes received, or a drop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "main/kora/record/substream_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the received bytes is caught.
  std::vector<uint8_t> body(data, data + size);
  for (const substream::ReceivedUnit& read :
       {substream::ReadVideoBody(body.data(), body.size()), substream::ReadAudioBody(body.data(), body.size())}) {
    if (read.check != substream::BodyCheck::kUnit) continue;
    if (read.unit < body.data() || read.unit + read.size > body.data() + body.size()) std::abort();
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < read.size; ++i) sum = sum + read.unit[i];
  }
  return 0;
}
