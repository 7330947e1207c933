// Receives of the companion camera's JSON exchange as the box reads them
// (at most 4096 bytes each): any bytes are judged without harm, a frame
// that is taken is answered with a frame that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/kora/net/vehicle_data_manager.h"
#include "main/kora/net/zuna_frame.h"
#include "main/kora/net/zuna_socket.h"
#include "tests/support/fake_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static FakeClock clock;
  static VehicleDataManager* manager = [] {
    VehicleDataManager::Links links;
    links.ethernetUp = [] { return false; };
    links.vibrate = [](KORA_NOTIFY_STATE state) {
      if (state < KORA_NOTIFY_COMPANION_1 || state > KORA_NOTIFY_COMPANION_4) abort();
    };
    return new VehicleDataManager(clock, links);
  }();
  if (size > kZunaRecvMax) size = kZunaRecvMax;
  // A copy of exactly the received size, so a read past it is caught.
  const std::vector<uint8_t> received(bytes, bytes + size);
  clock.Advance(std::chrono::milliseconds(60));
  const std::string answer = manager->OnReceived(received.data(), received.size());
  if (!answer.empty()) {
    const ZunaFrame::Parsed parsed =
        ZunaFrame::Parse(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    if (parsed.status != ZunaFrame::Status::kOk || parsed.length != parsed.text.size() + 1) abort();
  }
  return 0;
}
