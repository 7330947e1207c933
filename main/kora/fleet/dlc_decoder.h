// DlcDecoder: the receive side of the DLC link, one byte at a time. It
// undoes the DLE stuffing between 0x10 0x02 and 0x10 0x03, drops a frame
// whose sum does not match (silently) or that is too short to hold a type
// and its sum, and resets on a DLE followed by anything unexpected and on
// 8192 bytes without an end. Whole frames (type to sum) go to the handler.
#ifndef MAIN_KORA_FLEET_DLC_DECODER_H_
#define MAIN_KORA_FLEET_DLC_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <functional>

class DlcDecoder {
 public:
  static constexpr size_t kBufferSize = 8192;
  // A checked frame: type, sub, payload and the two sum bytes.
  using FrameHandler = std::function<void(const uint8_t* frame, size_t len)>;

  explicit DlcDecoder(FrameHandler onFrame) : mOnFrame(std::move(onFrame)) {}

  void Feed(const uint8_t* data, size_t len);
  void Reset();

 private:
  void Take(uint8_t byte);
  void EndFrame();

  FrameHandler mOnFrame;
  uint8_t mBuffer[kBufferSize] = {};
  size_t mPos = 0;
  bool mDleSeen = false;
  bool mInFrame = false;
};

#endif  // MAIN_KORA_FLEET_DLC_DECODER_H_
