// Bytes of a connection, cut into chunks as the network may deliver them, fed
// to the frame assembler: whatever arrives, it keeps no more than one frame,
// and a frame it calls complete parses and copies back byte for byte.
// The first byte of the input picks the chunk sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "interlock/common/interlock_api_common.h"
#include "interlock/common/interlock_frame.h"
#include "interlock/common/interlock_frame_assembler.h"
#include "interlock/common/interlock_log.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InterlockLog::SetSink([](const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  ++data;
  --size;

  using State = InterlockFrameAssembler::State;
  InterlockFrameAssembler whole;
  const State wholeState = whole.Feed(data, size);

  InterlockFrameAssembler chunked;
  State state = State::kIncomplete;
  size_t fed = 0;
  unsigned step = seed;
  while (fed < size && state == State::kIncomplete) {
    step = step * 1103515245u + 12345u;
    const size_t chunk = std::min<size_t>(size - fed, 1 + (step >> 16) % interlock::kChunkSize);
    state = chunked.Feed(data + fed, chunk);
    fed += chunk;
  }

  for (const InterlockFrameAssembler* a : {&whole, &chunked}) {
    Check(a->bytes().size() <= a->received());
    if (a->state() == State::kRejected) Check(a->bytes().empty());
    if (a->state() != State::kComplete) continue;
    const std::vector<uint8_t>& frame = a->bytes();
    Check(frame.size() >= interlock::kEmptyFrameSize);
    Check(std::memcmp(frame.data(), data, frame.size()) == 0);
    InterlockAPICOMMON api;
    _commonpacket packet;
    Check(api.convertBuff2Packet(frame.data(), frame.size(), &packet) == 1);
    Check(packet.header.length() + interlock::kHeaderSize == frame.size());
    std::vector<uint8_t> copy(frame.size());
    Check(api.CopyPacket(copy.data(), copy.size(), packet) == frame.size());
    Check(copy == frame);
  }
  // Fed whole, a frame is complete only when nothing follows it; cut into
  // chunks, the same frame is complete too.
  if (wholeState == State::kComplete) {
    Check(whole.bytes().size() == size);
    Check(state == State::kComplete && chunked.bytes() == whole.bytes());
  }
  return 0;
}
