// FrameReceiver: assembles factory test frames from the bytes of the serial
// line, one byte at a time, in a 64-byte buffer.
//
// A frame starts where 0x46 ('F') follows 0x4C ('L'); the byte 4 after the
// start is the data length n and the frame is complete with the byte 6 + n
// after the start. A complete frame ending in 0xFF is copied out; one with
// another last byte is refused. Either way the buffer starts over, as it
// does when it fills without a complete frame (noise, or a frame too long
// for it). A frame in progress stays across any number of reads.
#ifndef MAIN_KORA_FACTORY_FRAME_RECEIVER_H_
#define MAIN_KORA_FACTORY_FRAME_RECEIVER_H_

#include <cstddef>
#include <cstdint>

class FrameReceiver {
 public:
  static constexpr size_t kBufferSize = 64;

  enum class Result {
    kMore,    // nothing complete yet
    kFrame,   // frame() holds a complete frame
    kBadEnd,  // a frame was complete but did not end in 0xFF (bad_end())
  };

  Result Feed(uint8_t byte);
  void Reset();

  // The last complete frame (after kFrame) and its length (7 + n).
  const uint8_t* frame() const { return mFrame; }
  size_t frame_length() const { return mFrameLength; }
  // The last byte of the frame refused with kBadEnd.
  uint8_t bad_end() const { return mBadEnd; }
  // Bytes held now (a frame in progress, or noise before one).
  size_t pending() const { return mWrite; }

 private:
  uint8_t mBuffer[kBufferSize] = {};
  size_t mWrite = 0;
  // Index of the 'L' of the frame in progress, or -1.
  int mStart = -1;
  uint8_t mFrame[kBufferSize] = {};
  size_t mFrameLength = 0;
  uint8_t mBadEnd = 0;
};

#endif  // MAIN_KORA_FACTORY_FRAME_RECEIVER_H_
