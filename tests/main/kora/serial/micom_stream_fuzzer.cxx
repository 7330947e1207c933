// The receive line's byte stream: the reader's steps from any start and the
// decoding of whatever frames it finds, with the default vehicle settings.
// Bad input is dropped or resynchronised: nothing reads past a read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/config/calib_conf.h"
#include "main/kora/serial/micom_frame.h"
#include "main/kora/serial/micom_frame_reader.h"
#include "main/kora/serial/vehicle_signal_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static VehicleSignalDecoder* decoder = [] {
    auto* made = new VehicleSignalDecoder("fuzz");
    calib_conf defaults;
    defaults.CAN.Brake.Type = 10;
    defaults.CAN.Brake.Id = 0x329;
    defaults.CAN.RPM.Type = 10;
    defaults.CAN.RPM.Mid = 0x280;
    defaults.CAN.RPM.Factor = 5000;
    made->Configure(defaults.CAN, false);
    return made;
  }();
  MicomFrameReader reader(size > 0 && (data[0] & 1) ? MicomFrameReader::Step::kFramed
                                                     : MicomFrameReader::Step::kHunting);
  size_t at = 0;
  unsigned next = reader.NextSize();
  while (at + next <= size) {
    // Each read into a buffer of its own size, as the port's reads are.
    const std::vector<uint8_t> read(data + at, data + at + next);
    bool frame = false;
    const unsigned size_read = next;
    next = reader.Feed(read.data(), size_read, &frame);
    if (frame) {
      const uint32_t id = bytecodec::GetBe32(read.data() + 3);
      const uint8_t* canData = read.data() + 7;
      unsigned sum = 0;
      if (decoder->Matches(VehicleSignal::kSpeed, id)) sum += decoder->Speed(canData);
      if (decoder->Matches(VehicleSignal::kRpm, id)) sum += decoder->Rpm(canData);
      for (VehicleSignal s : {VehicleSignal::kLeft, VehicleSignal::kRight, VehicleSignal::kBrake}) {
        if (decoder->Matches(s, id)) sum += decoder->On(s, canData);
      }
      (void)sum;
    }
    at += size_read;
  }
  return 0;
}
