// Decoding what the algorithm sends back: a callback or reply packet, the
// face-ID destination of callback 65, the result and set-up records, and
// the derivation of a monitoring result from arbitrary words.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/algorithm/dsm_notify_builder.h"
#include "main/kora/algorithm/idsm_ipc.h"
#include "main/kora/algorithm/ipc_sock.h"
#include "main/kora/algorithm/kora_api.h"

namespace {
class StillClock : public Clock {
 public:
  SteadyTime SteadyNow() const override { return SteadyTime(std::chrono::seconds(mSeconds)); }
  WallTime WallNow() const override { return WallTime(); }
  void SleepFor(std::chrono::nanoseconds) const override {}
  long long mSeconds = 1000;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PacketIPC packet;
  if (IPCSock::copyBuff2Packet(data, size, &packet) >= 0) {
    const uint32_t announced = packet.data.size() >= 8 ? bytecodec::GetLe32(packet.data.data() + 4) : 4232;
    if (const auto offset = IDsmIPC::FaceIDOffset(packet, announced)) {
      if (*offset > IDsmIPC::kSegmentSize || announced > IDsmIPC::kSegmentSize - *offset) __builtin_trap();
    }
    int32_t words[IDsmIPC::kResultWords];
    if (IDsmIPC::DecodeWords(packet, words, IDsmIPC::kResultWords) > IDsmIPC::kResultWords) __builtin_trap();
  } else {
    packet.data.assign(data, data + size);
  }

  // The same bytes as a set-up reply (zero-padded to its size) in each mode.
  std::vector<uint8_t> setup(IDsmIPC::kSetupSize, 0);
  if (!packet.data.empty()) std::memcpy(setup.data(), packet.data.data(), std::min(setup.size(), packet.data.size()));
  DsmSetupNotify notify;
  for (int mode = DSM_OPERATION_NONE; mode <= DSM_OPERATION_FACE_COMPARE; ++mode) {
    koraAPI::BuildSetupNotify(setup.data(), mode, &notify);
  }

  // And as a run of monitoring results through the derivation and the gate.
  static StillClock clock;
  static DsmNotifyBuilder builder(clock);
  DsmNotifyBuilder::Settings settings;
  settings.gating = size % 2 == 0;
  int32_t result[DsmNotify::kResultWords];
  int32_t parts[DsmNotifyBuilder::kFacePartsWords] = {};
  for (size_t at = 0; at < size; at += sizeof(result)) {
    std::memset(result, 0, sizeof(result));
    std::memcpy(result, data + at, std::min(sizeof(result), size - at));
    std::memcpy(parts, result, sizeof(result));
    clock.mSeconds += result[2] & 0x7F;
    const DsmNotify derived = builder.Build(result, result[3] & 1 ? nullptr : parts, result[4] & 7, settings);
    if (derived.faceDetect.faceInView > 1 || derived.covered > 1) __builtin_trap();
  }
  return 0;
}
