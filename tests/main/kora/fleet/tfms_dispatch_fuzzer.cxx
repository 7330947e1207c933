// The Teltonika dispatcher over any request: the input is a list of frames
// (command, id, payload length, payload) sent with their length and CRC
// made right, so that every handler runs on payloads of any length and
// content; a set bit in the command byte's pair breaks the CRC instead.
// Whatever comes, every answer queued is a whole frame with a good CRC.
// The clock and reboot requests are left out: they reach the host's tools.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/tfms_manager.h"
#include "main/kora/fleet/tfms_tx_manager.h"
#include "main/kora/state/shared_manager.h"
#include "tests/main/kora/fleet/teltonika_frames.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fuzz_root.h"

namespace {
FakeClock* gClock = nullptr;
TFMSManager* gManager = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRoot::Make("tfms-dispatch", {"/tmp", "/mnt/sdcard", "/dev"});
  Singleton<SharedManager>::Instance()->Init();
  ConfigManager::Instance()->Init();
  gClock = new FakeClock();
  TFMSTxManager::Adopt(new TFMSTxManager(*gClock));
  gManager = new TFMSManager(*gClock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at + 4 <= size) {
    uint8_t command = data[at];
    const bool breakCrc = (data[at + 1] & 0x80) != 0;
    const uint16_t id = data[at + 1];
    const size_t length = std::min<size_t>(data[at + 2] | ((data[at + 3] & 0x1F) << 8), size - at - 4);
    const teltonika::Bytes payload(data + at + 4, data + at + 4 + length);
    at += 4 + length;
    if (command == 0x7A || command == 0x83) command = 0x7B;
    teltonika::Bytes frame = teltonika::Frame(id, command, payload);
    if (frame.size() > TPacket::kCapacity) continue;
    if (breakCrc) frame.back() ^= 0x5A;
    TPacket packet = teltonika::Packet(frame);
    gManager->ProcessMessage(&packet);
  }
  TPacket out;
  while (TFMSTxManager::Instance()->getSendMessage(&out) == 1) {
    if (out.size != out.length() + 7u || CRC_Check(&out) != 1) std::abort();
  }
  return 0;
}
