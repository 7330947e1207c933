/*
 * Feeds serial bytes into a fixed buffer and marks where the start pair appears. Once the length
 * byte is in, it waits for exactly 7 + n bytes from that start.
 */
#include "main/kora/factory/frame_receiver.h"

#include <cstring>

#include "main/kora/factory/factory_frame.h"

void FrameReceiver::Reset() {
  mWrite = 0;
  mStart = -1;
}

FrameReceiver::Result FrameReceiver::Feed(uint8_t byte) {
  mBuffer[mWrite++] = byte;
  // Only the first start pair is taken: an 'L' 'F' pair inside a frame's data does not restart the
  // frame.
  if (mStart < 0 && mWrite >= 2 && mBuffer[mWrite - 2] == FactoryFrame::kStartFirst &&
      mBuffer[mWrite - 1] == FactoryFrame::kStartSecond) {
    mStart = static_cast<int>(mWrite - 2);
  }
  if (mStart >= 0) {
    const size_t start = static_cast<size_t>(mStart);
    const size_t lengthAt = start + FactoryFrame::kLengthOffset;
    if (mWrite > lengthAt) {
      const size_t total = FactoryFrame::kOverhead + mBuffer[lengthAt];
      // Example: a start at 2 with n = 3 gives total 10, complete when mWrite reaches 12.
      if (mWrite - start == total) {
        const uint8_t last = mBuffer[start + total - 1];
        Result result = Result::kBadEnd;
        if (last == FactoryFrame::kEnd) {
          std::memcpy(mFrame, mBuffer + start, total);
          mFrameLength = total;
          result = Result::kFrame;
        } else {
          mBadEnd = last;
        }
        Reset();
        return result;
      }
    }
  }
  // A full buffer starts over, dropping noise and frames longer than it can hold, so mWrite never
  // passes kBufferSize.
  if (mWrite == kBufferSize) Reset();
  return Result::kMore;
}
