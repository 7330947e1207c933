/*
 * Runs the receive state machine one byte at a time. Feed hands each byte to Take, which tracks
 * whether a DLE came last and whether a frame is open. EndFrame checks the closed frame's trailing
 * sum before passing the frame to the handler.
 */
#include "main/kora/fleet/dlc_decoder.h"

#include "main/kora/base/device_debug.h"
#include "main/kora/fleet/dlc_frames.h"

namespace {
// Type and the two sum bytes.
constexpr size_t kShortestFrame = 3;
}  // namespace

void DlcDecoder::Reset() {
  mPos = 0;
  mDleSeen = false;
  mInFrame = false;
}

void DlcDecoder::Feed(const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; ++i) Take(data[i]);
}

void DlcDecoder::Take(uint8_t byte) {
  if (mPos >= kBufferSize) Reset();
  if (mDleSeen) {
    mDleSeen = false;
    if (byte == DlcFrames::kStx && !mInFrame) {
      mInFrame = true;
      mPos = 0;
    } else if (byte == DlcFrames::kEtx && mInFrame) {
      EndFrame();
    } else if (byte == DlcFrames::kDle && mInFrame) {
      mBuffer[mPos++] = byte;
    } else {
      DeviceDebug::Print(DeviceDebug::White, "Incomplete packet received, resetting decoding state\n%s\n", "");
      Reset();
    }
    return;
  }
  if (byte == DlcFrames::kDle) {
    mDleSeen = true;
  } else if (mInFrame) {
    mBuffer[mPos++] = byte;
  }
}

void DlcDecoder::EndFrame() {
  const size_t len = mPos;
  Reset();
  if (len < kShortestFrame) return;
  // The last two bytes are the sum, high byte first, over every byte before them; e.g. an ACK
  // arrives as 06 00 06, and 0x06 matches 0x0006.
  const uint16_t sum = static_cast<uint16_t>((mBuffer[len - 2] << 8) | mBuffer[len - 1]);
  if (DlcFrames::Checksum(mBuffer, len - 2) != sum) return;
  if (mOnFrame) mOnFrame(mBuffer, len);
}
