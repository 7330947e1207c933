/*
 * Gathers the unit's bytes one at a time into a frame. mNeed counts down the bytes of the current
 * step, and only the step's last byte moves it on to the next step.
 */
#include "main/kora/fleet/geotab_receiver.h"

#include "main/kora/base/device_debug.h"
#include "main/kora/fleet/geotab_frames.h"

namespace {
constexpr uint8_t kHandshake = 0x01;
constexpr uint8_t kStepsAck = 0x02;
constexpr uint8_t kDeviceData = 0x21;
constexpr uint8_t kBinAck = 0x22;
constexpr uint8_t kMime = 0x23;
constexpr size_t kShortFrame = 4;
constexpr size_t kBinAckRest = 8;
// After the length byte: the content, the check and the end.
constexpr size_t kTail = 3;
}  // namespace

void GeotabReceiver::Reset() {
  mPos = 0;
  mStep = kStart;
  mNeed = 1;
}

int GeotabReceiver::Feed(const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; ++i) Take(data[i]);
  // The serial link uses this count as its next read size.
  return static_cast<int>(mNeed);
}

void GeotabReceiver::Take(uint8_t byte) {
  if (mPos >= kBufferSize) Reset();  // never: every step fits; kept as a bound
  mBuffer[mPos++] = byte;
  if (--mNeed > 0) return;
  switch (mStep) {
    case kStart:
      if (byte != GeotabFrames::kStart) {
        Reset();
        return;
      }
      mStep = kType;
      mNeed = 1;
      return;
    case kType:
      switch (byte) {
        case kHandshake:
          mHandler.OnHandshakeRequest();
          mStep = kBody;
          // A short frame is 6 bytes: start, type and 4 more.
          mNeed = kShortFrame;
          return;
        case kStepsAck:
          mStep = kBody;
          mNeed = kShortFrame;
          return;
        case kBinAck:
          mStep = kBody;
          mNeed = kBinAckRest;
          return;
        case kDeviceData:
        case kMime:
          mStep = kLength;
          mNeed = 1;
          return;
        default:
          Reset();
          return;
      }
    case kLength:
      mStep = kBody;
      // For example, length 10 needs 13 more bytes, giving a 16-byte frame. The largest frame is
      // 261 bytes, well within the buffer.
      mNeed = byte + kTail;
      return;
    case kBody: {
      const size_t len = mPos;
      // Reset only rewinds the counters, so mBuffer still holds the frame while the handler reads
      // it. The receiver is already set for the next frame, whatever the handler does.
      Reset();
      mHandler.OnFrame(mBuffer[1], mBuffer, len);
      return;
    }
  }
}
