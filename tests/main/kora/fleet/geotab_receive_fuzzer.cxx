// The Geotab link's receive side fed the unit's bytes in deliveries of
// random sizes: the receive steps, then the MIME and device-data readers
// and the configuration assembler on every frame, once as it came and once
// with its check made right (so the readers behind the check are reached).
// Every length the unit gives stays inside its frame and buffer (ASan).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "main/kora/fleet/geotab_config_assembler.h"
#include "main/kora/fleet/geotab_frames.h"
#include "main/kora/fleet/geotab_receiver.h"

namespace {

class Readers : public GeotabReceiver::Handler {
 public:
  void OnHandshakeRequest() override {}
  void OnFrame(uint8_t /*type*/, const uint8_t* frame, size_t len) override {
    if (len > GeotabReceiver::kBufferSize) std::abort();
    Read(std::vector<uint8_t>(frame, frame + len));
    if (len >= 3) {
      std::vector<uint8_t> fixed(frame, frame + len - 3);
      GeotabFrames::Close(fixed);
      if (!GeotabFrames::CheckCRC(fixed.data(), fixed.size())) std::abort();
      Read(fixed);
    }
  }

 private:
  void Read(const std::vector<uint8_t>& frame) {
    if (!GeotabFrames::CheckCRC(frame.data(), frame.size())) return;
    GeotabDeviceData data;
    GeotabFrames::ParseDeviceData(frame.data(), frame.size(), &data);
    GeotabMimeBlock block;
    if (!GeotabFrames::ParseMime(frame.data(), frame.size(), &block)) return;
    if (block.body < frame.data() || block.body + block.bodyLength > frame.data() + frame.size()) std::abort();
    if (block.sequence == 0) {
      mConfig.First(block.total, block.body, block.bodyLength);
    } else {
      mConfig.Next(block.body, block.bodyLength);
    }
    if (mConfig.received() > mConfig.total() || mConfig.total() >= GeotabConfigAssembler::kCapacity) std::abort();
  }

  GeotabConfigAssembler mConfig;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Readers readers;
  GeotabReceiver receiver(readers);
  unsigned seed = data[0];
  size_t at = 1;
  while (at < size) {
    seed = seed * 1103515245u + 12345u;
    const size_t chunk = std::min<size_t>(size - at, 1 + (seed >> 16) % 64);
    const std::vector<uint8_t> delivery(data + at, data + at + chunk);
    const int next = receiver.Feed(delivery.data(), delivery.size());
    if (next < 1 || next > 258) std::abort();
    at += chunk;
  }
  return 0;
}
