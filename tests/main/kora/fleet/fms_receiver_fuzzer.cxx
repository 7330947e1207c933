// The FMS link's receiver over any byte stream. The first byte chooses the
// form: even, the rest is fed in pseudo-random pieces as the links deliver
// them; odd, the rest is a list of frames (kind, length, body) sent with
// their sums and CRCs made right, so that every handler and the firmware
// download run. Whatever comes, the answers stay within 1..8192 and every
// declared length is checked before it is read (ASan).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

#include "main/kora/fleet/fms_receiver.h"
#include "tests/main/kora/fleet/recording_receiver_handler.h"
#include "tests/main/kora/fleet/terminal_frames.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fuzz_root.h"

namespace {

using terminal::Bytes;

Bytes FixedUp(const uint8_t* data, size_t size) {
  Bytes stream;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t kind = data[at];
    const size_t length = std::min<size_t>(data[at + 1] * 8u, size - at - 2);
    const Bytes body(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    Bytes frame;
    const uint8_t arg = body.empty() ? 0 : body[0];
    switch (kind % 10) {
      case 0: frame = terminal::Command(arg); break;
      case 1: frame = terminal::Basic(body); break;
      case 2: frame = terminal::NewConfig(body); break;
      case 3: frame = terminal::FaceIds(arg, "FUZZ", body); break;
      case 4: frame = terminal::Profile(body); break;
      case 5: frame = terminal::FirmwareBlock(body, arg % 4, static_cast<uint32_t>(body.size()) * (arg % 3 + 1), arg % 5); break;
      case 6: {
        uint8_t bcd[6] = {};
        for (size_t i = 0; i < 6 && i < body.size(); ++i) bcd[i] = body[i];
        frame = terminal::TrackerPosition(arg, bcd, arg, arg * 1000, -arg * 1000, kind & 0x10 ? 1 : 0);
        break;
      }
      case 7: frame = terminal::Relay(body); break;
      case 8: frame = terminal::Ack(arg); break;
      default: frame = body; break;
    }
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRoot::Make("fms-receiver", {"/tmp"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static FakeClock clock;
  std::mutex lock;
  RecordingReceiverHandler handler;
  FmsReceiver receiver(FmsLink::kTcp, handler, lock, clock);
  const Bytes stream = (data[0] & 1) ? FixedUp(data + 1, size - 1) : Bytes(data + 1, data + size);
  std::mt19937 random(data[0]);
  size_t at = 0;
  while (at < stream.size()) {
    const size_t take = std::min<size_t>(std::uniform_int_distribution<size_t>(0, 300)(random), stream.size() - at);
    const int next = receiver.OnReadSerial(reinterpret_cast<const char*>(stream.data() + at), static_cast<unsigned>(take));
    if (next < 1 || next > 8192) std::abort();
    at += take;
    if ((data[0] & 0x80) != 0) clock.Advance(std::chrono::seconds(7));
  }
  receiver.DownloadActive();
  return 0;
}
