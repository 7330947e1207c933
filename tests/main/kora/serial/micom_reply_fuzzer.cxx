// The transmit line's replies: frames read in whole-frame steps from the
// start (the transmit link's reader), with a hunt after any read out of
// step, and the fields the link takes from each valid frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "main/kora/serial/micom_frame.h"
#include "main/kora/serial/micom_frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MicomFrameReader reader(MicomFrameReader::Step::kFramed);
  size_t at = 0;
  unsigned next = reader.NextSize();
  while (at + next <= size) {
    const std::vector<uint8_t> read(data + at, data + at + next);
    bool frame = false;
    const unsigned size_read = next;
    next = reader.Feed(read.data(), size_read, &frame);
    if (frame) {
      volatile uint32_t taken = 0;
      switch (MicomFrame::Id(read.data())) {
        case kMicomVersion:
          taken = read[MicomFrame::kPayloadAt] + read[MicomFrame::kPayloadAt + 1];
          break;
        case kMicomSuperCap:
          taken = MicomFrame::Word(read.data(), MicomFrame::kPayloadAt);
          break;
        default:
          break;
      }
      (void)taken;
    }
    at += size_read;
  }
  return 0;
}
