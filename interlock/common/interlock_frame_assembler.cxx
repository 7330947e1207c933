/*
 * Grows one frame from arbitrary chunks, checking the start mark once four bytes are in and the
 * type's Length cap once the 19-byte header is in, and never keeping a byte beyond Length + 19.
 * ReceiveFrom only pulls socket chunks into Feed until the state leaves kIncomplete; every reject
 * goes through Reject, which frees the buffer and fixes the state.
 */
#include "interlock/common/interlock_frame_assembler.h"

#include <algorithm>
#include <cstring>

#include "interlock/common/interlock_frame.h"
#include "interlock/common/interlock_sock.h"
#include "main/kora/base/byte_codec.h"

namespace interlock {

// Caps: 256 MiB for the two file types, 56 + 200 x 4138 + 4 = 827660 bytes for CMD_FaceID, 5120
// for the rest.
uint32_t LengthCapOf(uint8_t type) {
  switch (type) {
    case kWriteVehicleFile:
    case kUpdate:
      return kFileLengthCap;
    case kCmdFaceId:
      return kFaceIdLengthCap;
    default:
      return kDefaultLengthCap;
  }
}

}  // namespace interlock

InterlockFrameAssembler::State InterlockFrameAssembler::Reject(const char* reason) {
  mState = State::kRejected;
  mReason = reason;
  mBytes.clear();
  // shrink_to_fit hands back memory that a large announced frame may already hold.
  mBytes.shrink_to_fit();
  return mState;
}

bool InterlockFrameAssembler::HeaderAcceptable() {
  const uint32_t length = bytecodec::GetBe32(mBytes.data() + offsetof(_commonheader, Length));
  if (length < interlock::kEtxSize) {
    Reject("Length shorter than the end mark");
    return false;
  }
  if (length > mCap(mBytes[offsetof(_commonheader, APIMsgType)])) {
    Reject("Length over the type's cap");
    return false;
  }
  mExpected = interlock::kHeaderSize + length;
  return true;
}

InterlockFrameAssembler::State InterlockFrameAssembler::Feed(const uint8_t* data, size_t size) {
  // Counted before the state check, so received() includes bytes dropped after completion or
  // rejection.
  mReceived += size;
  if (mState != State::kIncomplete) return mState;

  while (size > 0) {
    // Take no more than the part of the frame still missing: the header
    // first, then up to Length + 19.
    const size_t want = mExpected == 0 ? interlock::kHeaderSize : mExpected;
    const size_t take = std::min(size, want - mBytes.size());
    const size_t before = mBytes.size();
    mBytes.insert(mBytes.end(), data, data + take);
    data += take;
    size -= take;

    // True only on the pass that first reaches four bytes, so the start mark is compared exactly
    // once.
    if (before < sizeof(interlock::kStx) && mBytes.size() >= sizeof(interlock::kStx) &&
        std::memcmp(mBytes.data(), interlock::kStx, sizeof(interlock::kStx)) != 0) {
      return Reject("no start mark");
    }
    if (mExpected == 0) {
      if (mBytes.size() < interlock::kHeaderSize) continue;
      if (!HeaderAcceptable()) return mState;
      continue;
    }
    if (mBytes.size() < mExpected) continue;
    // Example: a 30-byte chunk holding a 23-byte frame (Length 4) takes 19, then 4, and the 7
    // bytes left over reject the connection.
    if (size > 0) return Reject("bytes past the frame");
    if (std::memcmp(mBytes.data() + mExpected - interlock::kEtxSize, interlock::kEtx, interlock::kEtxSize) != 0) {
      return Reject("no end mark");
    }
    mState = State::kComplete;
  }
  return mState;
}

InterlockFrameAssembler::State InterlockFrameAssembler::ReceiveFrom(InterlockSock& sock) {
  std::vector<uint8_t> chunk(interlock::kChunkSize);
  while (mState == State::kIncomplete) {
    const int count = sock.ReadData(chunk.data(), static_cast<int>(chunk.size()));
    if (count <= 0) break;
    Feed(chunk.data(), static_cast<size_t>(count));
  }
  return mState;
}
