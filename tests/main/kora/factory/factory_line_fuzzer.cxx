// Any bytes from the station's line: through the frame receiver, and each
// complete frame read and checked as the factory thread does; the same
// bytes also read directly as one request, whatever their length byte says.
// Nothing may be read past the receiver's 64 bytes or past a frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "main/kora/factory/factory_frame.h"
#include "main/kora/factory/frame_receiver.h"
#include "main/kora/factory/generic_exception.h"
#include "main/kora/factory/manufacture.h"
#include "main/kora/factory/packet.h"

namespace {

void ReadAndCheck(const uint8_t* bytes, size_t length) {
  // A copy of exactly the frame's size: the sanitizer sees any byte read
  // beyond it.
  std::vector<uint8_t> frame(bytes, bytes + length);
  Packet request("Request");
  try {
    Manufacture::CheckRequest(FactoryFrame::ReadRequest(request, frame.data(), frame.size()));
  } catch (const GenericException&) {
    // A frame shorter than its length byte says: dropped by the thread.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FrameReceiver receiver;
  for (size_t i = 0; i < size; ++i) {
    if (receiver.Feed(data[i]) == FrameReceiver::Result::kFrame) ReadAndCheck(receiver.frame(), receiver.frame_length());
  }
  if (size > 0 && size <= FactoryFrame::kMaxFrame) ReadAndCheck(data, size);
  return 0;
}
